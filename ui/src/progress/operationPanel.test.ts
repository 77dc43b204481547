import {
  OPERATION_ORDER, type OperationProgress, PANEL_TEXT, barWidth, counterTexts, etaText, percentDone, type OperationType,
} from "./operationPanel";

describe("operation panel texts", () => {
  const cases: Array<{ type: OperationType; heading: string; long: boolean; lead: string }> = [
    { type: "load", heading: "Scanning 3 of 12 files", long: true, lead: "Processing:" },
    { type: "tags", heading: "🤖 GPT Assigning Tags: 3 of 12 books", long: true, lead: "Processing:" },
    { type: "descriptions", heading: "📝 GPT Fixing Descriptions: 3 of 12 books", long: true, lead: "Processing:" },
    { type: "titles", heading: "Fixing Titles: 3 of 12", long: false, lead: "" },
    { type: "subtitles", heading: "Fixing Subtitles: 3 of 12", long: false, lead: "" },
    { type: "authors", heading: "Fixing Authors: 3 of 12", long: false, lead: "" },
    { type: "years", heading: "Fixing Years: 3 of 12", long: false, lead: "" },
    { type: "age", heading: "🔍 Looking up Age Ratings: 3 of 12", long: false, lead: "" },
    { type: "enrichment", heading: "⚡ Run All Enrichment: 3 of 12", long: false, lead: "Status:" },
    { type: "dna", heading: "🧬 Generating BookDNA: 3 of 12", long: false, lead: "Processing:" },
  ];
  it.each(cases)("$type", ({ type, heading, long, lead }) => {
    expect(PANEL_TEXT[type].heading(3, 12)).toBe(heading);
    expect(PANEL_TEXT[type].long).toBe(long);
    expect(PANEL_TEXT[type].lead).toBe(lead);
  });

  it("stacks the ten kinds in the page's order", () => {
    expect(OPERATION_ORDER).toEqual([
      "load", "tags", "descriptions", "titles", "subtitles", "authors", "years", "age", "enrichment", "dna",
    ]);
  });
});

describe("counterTexts", () => {
  const all = { current: 5, total: 9, success: 4, failed: 2, fixed: 3, skipped: 1 };
  const cases: Array<{ type: OperationType; p: OperationProgress; want: string[] }> = [
    { type: "tags", p: all, want: ["✓ 4 done", "✗ 2 failed"] },
    { type: "descriptions", p: all, want: ["✓ 3 fixed", "○ 1 OK", "✗ 2 failed"] },
    { type: "titles", p: all, want: ["✓ 4 fixed", "✗ 2 failed"] },
    { type: "subtitles", p: all, want: ["✓ 3 fixed", "○ 1 OK", "✗ 2 failed"] },
    { type: "authors", p: all, want: ["✓ 3 fixed", "○ 1 OK", "✗ 2 failed"] },
    { type: "years", p: all, want: ["✓ 3 fixed", "○ 1 OK", "✗ 2 failed"] },
    { type: "age", p: all, want: ["✓ 4 found", "✗ 2 failed"] },
    { type: "enrichment", p: all, want: ["✓ 4 done", "✗ 2 failed"] },
    { type: "dna", p: all, want: ["✓ 4 done", "✗ 2 failed"] },
    { type: "load", p: all, want: [] },
    { type: "descriptions", p: { current: 1, total: 2, fixed: 0, skipped: 2 }, want: ["○ 2 OK"] },
    { type: "age", p: { current: 0, total: 2 }, want: [] },
  ];
  it.each(cases)("$type with $p", ({ type, p, want }) => {
    expect(counterTexts(type, p)).toEqual(want);
  });
});

describe("percentage and bar", () => {
  const cases = [
    { current: 1, total: 3, percent: 33, width: 100 / 3 },
    { current: 2, total: 3, percent: 67, width: 200 / 3 },
    { current: 1, total: 200, percent: 1, width: 2 },
    { current: 0, total: 5, percent: 0, width: 2 },
    { current: 5, total: 5, percent: 100, width: 100 },
    // Exact halves round up even where the floating-point ratio falls just short of them.
    { current: 23, total: 40, percent: 58, width: 57.5 },
    { current: 29, total: 200, percent: 15, width: 14.5 },
  ];
  it.each(cases)("$current of $total", ({ current, total, percent, width }) => {
    expect(percentDone(current, total)).toBe(percent);
    expect(barWidth(current, total)).toBeCloseTo(width, 10);
  });
});

describe("etaText", () => {
  const cases = [
    { current: 3, total: 12, filesPerSecond: 0, want: "Calculating..." },
    { current: 0, total: 0, filesPerSecond: 0, want: "Calculating..." },
    { current: 20, total: 150, filesPerSecond: 2, want: "1m 5s" },
    { current: 150, total: 150, filesPerSecond: 4, want: "0s" },
  ];
  it.each(cases)("$current/$total at $filesPerSecond/s", ({ want, ...p }) => {
    expect(etaText(p)).toBe(want);
  });
});
