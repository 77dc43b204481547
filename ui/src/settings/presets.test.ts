import type { Config } from "../types";
import { CONCURRENCY_SLIDERS, presetOf, sliderDefault, sliderPosition, sliderValue } from "./presets";

function config(extra: Partial<Config> = {}): Config {
  return {
    abs_base_url: "", abs_api_token: "", abs_library_id: "", backup_tags: true, genre_enforcement: true,
    custom_providers: [], ...extra,
  };
}

const shown = (c: Config) => Object.fromEntries(CONCURRENCY_SLIDERS.map((s) => [s.label, sliderValue(c, s)]));

describe("slider defaults per preset", () => {
  const cases: Array<{ preset: string | null | undefined; want: Record<string, number> }> = [
    { preset: "conservative", want: { "AI Calls": 8, "File Scanning": 3, "Tag Writes": 50, "ABS Push": 30 } },
    { preset: "balanced", want: { "AI Calls": 15, "File Scanning": 5, "Tag Writes": 100, "ABS Push": 60 } },
    { preset: "performance", want: { "AI Calls": 30, "File Scanning": 10, "Tag Writes": 200, "ABS Push": 120 } },
    { preset: "extreme", want: { "AI Calls": 60, "File Scanning": 20, "Tag Writes": 400, "ABS Push": 240 } },
    { preset: undefined, want: { "AI Calls": 15, "File Scanning": 5, "Tag Writes": 100, "ABS Push": 60 } },
    { preset: null, want: { "AI Calls": 15, "File Scanning": 5, "Tag Writes": 100, "ABS Push": 60 } },
    { preset: "Extreme", want: { "AI Calls": 15, "File Scanning": 5, "Tag Writes": 100, "ABS Push": 60 } },
    { preset: "", want: { "AI Calls": 15, "File Scanning": 5, "Tag Writes": 100, "ABS Push": 60 } },
  ];
  it.each(cases)("preset $preset", ({ preset, want }) => {
    expect(shown(config({ performance_preset: preset }))).toEqual(want);
  });
});

describe("sliderDefault", () => {
  const cases = [
    { base: 5, preset: "conservative", want: 3 },
    { base: 15, preset: "conservative", want: 8 },
    { base: 1, preset: "conservative", want: 1 },
    { base: 0, preset: "balanced", want: 1 },
  ];
  it.each(cases)("$base at $preset is $want", ({ base, preset, want }) => {
    expect(sliderDefault(base, preset)).toBe(want);
  });
});

describe("a stored limit wins over the preset", () => {
  const push = CONCURRENCY_SLIDERS.find((s) => s.key === "concurrency_abs_push")!;
  const cases: Array<{ stored: number | null | undefined; want: number }> = [
    { stored: 7, want: 7 },
    { stored: 500, want: 500 },
    { stored: 0, want: 0 },
    { stored: null, want: 240 },
    { stored: undefined, want: 240 },
  ];
  it.each(cases)("stored $stored shows $want", ({ stored, want }) => {
    expect(sliderValue(config({ performance_preset: "extreme", concurrency_abs_push: stored }), push)).toBe(want);
  });
});

describe("sliderPosition", () => {
  const cases = [
    { value: 240, max: 120, want: 120 },
    { value: 0, max: 60, want: 1 },
    { value: 30, max: 60, want: 30 },
  ];
  it.each(cases)("$value within 1..$max", ({ value, max, want }) => {
    expect(sliderPosition(value, max)).toBe(want);
  });
});

describe("presetOf", () => {
  const cases: Array<{ preset: string | null | undefined; want: string }> = [
    { preset: "extreme", want: "extreme" },
    { preset: "conservative", want: "conservative" },
    { preset: undefined, want: "balanced" },
    { preset: "Extreme", want: "balanced" },
  ];
  it.each(cases)("$preset shows as $want", ({ preset, want }) => {
    expect(presetOf({ performance_preset: preset })).toBe(want);
  });
});
