import { describe, expect, it } from "vitest";
import { applyImportProgress, idleLoadProgress } from "./useLibraryLoad";

// The payloads of one load as the import sends them (3 books).
const LOAD = [
  { current: 0, message: "Fetching library from ABS...", phase: "fetching", total: 0 },
  { current: 3, message: "Fetching... 3 items loaded", phase: "fetching", total: 3 },
  { current: 0, message: "Processing 3 items...", phase: "processing", total: 3 },
  { current: 1, message: "Processing... 1/3", phase: "processing", total: 3 },
  { current: 3, message: "Processing... 3/3", phase: "processing", total: 3 },
  { current: 3, message: "Imported 3 books from ABS", phase: "complete", total: 3 },
];

describe("applyImportProgress", () => {
  it("never goes backwards over a whole load and ends at the total", () => {
    let p = idleLoadProgress();
    const seen: Array<[number, number, string]> = [];
    for (const payload of LOAD) {
      p = applyImportProgress(p, payload);
      seen.push([p.current, p.total, p.currentFile]);
    }
    expect(seen).toEqual([
      [0, 0, "Fetching library from ABS..."],
      [0, 3, "Fetching... 3 items loaded"],
      [0, 3, "Processing 3 items..."],
      [1, 3, "Processing... 1/3"],
      [3, 3, "Processing... 3/3"],
      [3, 3, "Imported 3 books from ABS"],
    ]);
  });

  const cases: Array<{ name: string; from: [number, number]; payload: Record<string, unknown>; want: [number, number] }> = [
    { name: "a smaller count of the same total keeps the larger", from: [5, 10], payload: { phase: "processing", current: 2, total: 10 }, want: [5, 10] },
    { name: "a zero count keeps the count", from: [5, 10], payload: { phase: "processing", current: 0, total: 0 }, want: [5, 10] },
    { name: "a new total takes the new count", from: [5, 10], payload: { phase: "processing", current: 2, total: 20 }, want: [2, 20] },
    { name: "fetching learns the total only", from: [0, 0], payload: { phase: "fetching", current: 500, total: 10013 }, want: [0, 10013] },
  ];
  it.each(cases)("$name", ({ from, payload, want }) => {
    const p = applyImportProgress({ ...idleLoadProgress(), current: from[0], total: from[1] }, payload);
    expect([p.current, p.total]).toEqual(want);
  });
});
