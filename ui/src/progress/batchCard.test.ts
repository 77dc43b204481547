import { batchBar, isDone, remainingSeconds, timeText, type BatchBar } from "./batchCard";

describe("batch card rules", () => {
  const cases: Array<{
    name: string; current: number; total: number; elapsed: number;
    done: boolean; remaining: number | null; text: string; bar: BatchBar;
  }> = [
    { name: "nothing finished yet", current: 0, total: 10, elapsed: 0, done: false, remaining: null,
      text: "0s elapsed | Estimating...", bar: { kind: "pulse" } },
    { name: "waiting for the first book", current: 0, total: 10, elapsed: 7, done: false, remaining: null,
      text: "7s elapsed | Estimating...", bar: { kind: "pulse" } },
    { name: "a fifth done in 10 s", current: 2, total: 10, elapsed: 10, done: false, remaining: 40,
      text: "10s elapsed | ~40s remaining", bar: { kind: "fill", percent: 20 } },
    { name: "estimate rounds to whole seconds", current: 3, total: 10, elapsed: 10, done: false, remaining: 23,
      text: "10s elapsed | ~23s remaining", bar: { kind: "fill", percent: 30 } },
    { name: "long estimate in minutes; bar at least 2 %", current: 1, total: 200, elapsed: 30, done: false,
      remaining: 5970, text: "30s elapsed | ~99m 30s remaining", bar: { kind: "fill", percent: 2 } },
    { name: "a book finished within the first second", current: 5, total: 10, elapsed: 0, done: false,
      remaining: null, text: "0s elapsed | ~0s remaining", bar: { kind: "fill", percent: 50 } },
    { name: "an exact half second rounds up", current: 22, total: 33, elapsed: 15, done: false, remaining: 8,
      text: "15s elapsed | ~8s remaining", bar: { kind: "fill", percent: 67 } },
    { name: "the bar's exact half percent rounds up", current: 23, total: 40, elapsed: 46, done: false, remaining: 34,
      text: "46s elapsed | ~34s remaining", bar: { kind: "fill", percent: 58 } },
    { name: "all done", current: 10, total: 10, elapsed: 75, done: true, remaining: null,
      text: "Done in 1m 15s", bar: { kind: "fill", percent: 100 } },
    { name: "more than the total counts as done", current: 12, total: 10, elapsed: 4, done: true, remaining: null,
      text: "Done in 4s", bar: { kind: "fill", percent: 100 } },
    { name: "no total is not done", current: 0, total: 0, elapsed: 0, done: false, remaining: null,
      text: "0s elapsed | Estimating...", bar: { kind: "pulse" } },
  ];
  it.each(cases)("$name", ({ current, total, elapsed, done, remaining, text, bar }) => {
    const p = { current, total };
    expect(isDone(p)).toBe(done);
    expect(remainingSeconds(p, elapsed)).toBe(remaining);
    expect(timeText(p, elapsed)).toBe(text);
    expect(batchBar(p)).toEqual(bar);
  });
});
