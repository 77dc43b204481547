// The Settings page's speed presets and the default limits its sliders show. These are the
// page's own display values; the back end applies its own rule to unset limits.
import type { Config } from "../types";

export type PresetValue = "conservative" | "balanced" | "performance" | "extreme";

export const SPEED_PRESETS: ReadonlyArray<{ value: PresetValue; label: string; multiplier: number }> = [
  { value: "conservative", label: "Conservative", multiplier: 0.5 },
  { value: "balanced", label: "Balanced", multiplier: 1 },
  { value: "performance", label: "Performance", multiplier: 2 },
  { value: "extreme", label: "Extreme", multiplier: 4 },
];

export type SliderKey =
  | "concurrency_metadata" | "concurrency_super_scanner" | "concurrency_json_writes" | "concurrency_abs_push";

export interface ConcurrencySlider {
  key: SliderKey;
  label: string;
  base: number;
  max: number;
  tooltip: string;
}

export const CONCURRENCY_SLIDERS: readonly ConcurrencySlider[] = [
  {
    key: "concurrency_metadata", label: "AI Calls", base: 15, max: 60,
    tooltip: "How many GPT API calls to run in parallel for metadata enrichment (titles, genres, tags, descriptions). Higher values process faster but use more API quota per minute.",
  },
  {
    key: "concurrency_super_scanner", label: "File Scanning", base: 5, max: 20,
    tooltip: "How many audiobook files to scan simultaneously when loading a folder. Higher values read from disk faster but use more memory.",
  },
  {
    key: "concurrency_json_writes", label: "Tag Writes", base: 100, max: 200,
    tooltip: "How many files to write tags to at the same time. Tag writing is fast and mostly disk-bound, so this can be set high safely.",
  },
  {
    key: "concurrency_abs_push", label: "ABS Push", base: 60, max: 120,
    tooltip: "How many books to push to AudiobookShelf at the same time. Each push is an API call to your ABS server, so this depends on your server capacity.",
  },
];

/**
 * The preset the Speed choice shows: the record's preset when it is one of the four, else
 * "balanced", whose multiplier is the one any other name gets.
 */
export function presetOf(config: Pick<Config, "performance_preset">): PresetValue {
  return SPEED_PRESETS.find((p) => p.value === config.performance_preset)?.value ?? "balanced";
}

/** The multiplier of a preset name; 1 for any name that is not one of the four. */
export function presetMultiplier(preset: string | null | undefined): number {
  return SPEED_PRESETS.find((p) => p.value === (preset ?? "balanced"))?.multiplier ?? 1;
}

/** base × multiplier, halves rounded up, at least 1. */
export function sliderDefault(base: number, preset: string | null | undefined): number {
  return Math.max(1, Math.floor(base * presetMultiplier(preset) + 0.5));
}

/** The number a slider shows: the record's own value, else the page's default. */
export function sliderValue(config: Config, slider: ConcurrencySlider): number {
  const own = config[slider.key];
  return typeof own === "number" ? own : sliderDefault(slider.base, config.performance_preset);
}

/** Where the slider's knob stands: the value held within the range 1..max. */
export function sliderPosition(value: number, max: number): number {
  return Math.min(max, Math.max(1, value));
}
