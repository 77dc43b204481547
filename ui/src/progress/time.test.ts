import { elapsedSeconds, formatDuration } from "./time";

describe("formatDuration", () => {
  const cases: Array<{ seconds: number; want: string }> = [
    { seconds: 0, want: "0s" },
    { seconds: 59, want: "59s" },
    { seconds: 60, want: "1m 0s" },
    { seconds: 61, want: "1m 1s" },
    { seconds: 3599, want: "59m 59s" },
    { seconds: 3600, want: "60m 0s" },
    { seconds: 12.7, want: "12s" },
    { seconds: -5, want: "0s" },
    { seconds: Number.NaN, want: "0s" },
  ];
  it.each(cases)("$seconds s reads $want", ({ seconds, want }) => {
    expect(formatDuration(seconds)).toBe(want);
  });
});

describe("elapsedSeconds", () => {
  const cases = [
    { since: 1000, now: 1999, want: 0 },
    { since: 1000, now: 2000, want: 1 },
    { since: 1000, now: 62_500, want: 61 },
    { since: 5000, now: 4000, want: 0 },
  ];
  it.each(cases)("$since -> $now is $want s", ({ since, now, want }) => {
    expect(elapsedSeconds(since, now)).toBe(want);
  });
});
