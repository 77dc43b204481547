import type { Config, CustomProvider } from "../types";
import { activeCount, addableProviders, aggregatorUnconfigured, foundMatch, recordToSave, sampleBook } from "./providerList";

const provider = (provider_id: string, enabled = true): CustomProvider => ({
  name: provider_id.toUpperCase(), provider_id, base_url: "https://agg.example", enabled, priority: 0,
});

describe("activeCount", () => {
  const cases = [
    { list: [], want: 0 },
    { list: [provider("a"), provider("b", false), provider("c")], want: 2 },
    { list: [provider("a", false)], want: 0 },
  ];
  it.each(cases)("$want active", ({ list, want }) => {
    expect(activeCount(list)).toBe(want);
  });
});

describe("aggregatorUnconfigured", () => {
  const at = (base_url: string): CustomProvider => ({ ...provider("p"), base_url });
  const cases = [
    { urls: [], want: false },
    { urls: ["https://metadata-aggregator.invalid"], want: true },
    { urls: ["https://agg.example", "https://AGG.INVALID./api"], want: true },
    { urls: ["https://agg.example", "http://127.0.0.1:3001"], want: false },
    { urls: ["https://invalid.example.org/x.invalid"], want: false },
    { urls: ["not an address"], want: false },
  ];
  it.each(cases)("$urls -> $want", ({ urls, want }) => {
    expect(aggregatorUnconfigured(urls.map(at))).toBe(want);
  });
});

describe("addableProviders", () => {
  it("offers only providers not stored yet, in the offered order", () => {
    const available = [
      { id: "goodreads", name: "Goodreads" }, { id: "audible", name: "Audible" },
      { id: "hardcover", name: "Hardcover" }, { id: "storytel/language:en", name: "Storytel" },
    ];
    const stored = [provider("hardcover"), provider("goodreads", false)];
    expect(addableProviders(available, stored).map((a) => a.id)).toEqual(["audible", "storytel/language:en"]);
  });
});

describe("foundMatch", () => {
  const cases: Array<{ answer: unknown; want: boolean }> = [
    { answer: null, want: false },
    { answer: undefined, want: false },
    { answer: {}, want: false },
    { answer: [], want: false },
    { answer: { title: "The Hobbit" }, want: true },
    { answer: [{ title: "Dune" }], want: true },
  ];
  it.each(cases)("$answer -> $want", ({ answer, want }) => {
    expect(foundMatch(answer)).toBe(want);
  });
});

describe("sampleBook", () => {
  it("has one pair for goodreads, another for hardcover and a third for every other id", () => {
    const g = sampleBook("goodreads");
    const h = sampleBook("hardcover");
    const o = sampleBook("bigfinish");
    expect(new Set([JSON.stringify(g), JSON.stringify(h), JSON.stringify(o)]).size).toBe(3);
    expect(sampleBook("librivox")).toEqual(o);
    for (const b of [g, h, o]) {
      expect(b.title.length).toBeGreaterThan(0);
      expect(b.author.length).toBeGreaterThan(0);
    }
  });
});

describe("recordToSave", () => {
  const copy: Config = {
    abs_base_url: "http://abs.lan:13378", abs_api_token: "t", abs_library_id: "lib_1", backup_tags: false,
    genre_enforcement: true, custom_providers: [provider("goodreads"), provider("hardcover")],
  };
  it("puts the page's provider list in place of the copy's", () => {
    const page = [provider("goodreads", false)];
    const saved = recordToSave(copy, page);
    expect(saved.custom_providers).toEqual(page);
    expect(saved.abs_base_url).toBe("http://abs.lan:13378");
    expect(saved.backup_tags).toBe(false);
    expect(copy.custom_providers).toHaveLength(2);
  });
  it("keeps the copy's list when the page never read one", () => {
    expect(recordToSave(copy, null).custom_providers).toEqual(copy.custom_providers);
  });
  it("saves an emptied list as empty", () => {
    expect(recordToSave(copy, []).custom_providers).toEqual([]);
  });
});
