import { chapterTime, confidenceLevel, descriptionShown, folderOf, panelDuration } from "./detailRules";

describe("detail texts", () => {
  it.each([
    [0, "0:00"], [59.9, "0:59"], [61, "1:01"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"], [36005, "10:00:05"],
    [undefined, "--:--"], [null, "--:--"], [Number.NaN, "--:--"],
  ])("chapter time %s reads %s", (seconds, want) => {
    expect(chapterTime(seconds)).toBe(want);
  });

  it.each([[45, "45 min"], [60, "1h 0m"], [125, "2h 5m"], [0, null], [undefined, null]])(
    "duration %s reads %s", (minutes, want) => {
      expect(panelDuration(minutes)).toBe(want);
    });

  it.each([[100, "High"], [85, "High"], [84, "Medium"], [60, "Medium"], [59, "Low"], [0, "Low"]])(
    "confidence %i is %s", (v, want) => {
      expect(confidenceLevel(v)).toBe(want);
    });

  it("shows a description of exactly 300 characters whole, and cuts a longer one at 300", () => {
    const exact = "é".repeat(300);
    expect(descriptionShown(exact, false)).toEqual({ text: exact, toggles: false });
    const long = `${"a".repeat(300)}bc`;
    expect(descriptionShown(long, false)).toEqual({ text: `${"a".repeat(300)}...`, toggles: true });
    expect(descriptionShown(long, true)).toEqual({ text: long, toggles: true });
  });

  it.each([["/audiobooks/A/B/01.mp3", "/audiobooks/A/B"], ["/01.mp3", "/"], ["01.mp3", "01.mp3"]])(
    "the folder of %s is %s", (path, want) => {
      expect(folderOf(path)).toBe(want);
    });
});
