import { act, render, screen } from "@testing-library/react";
import { BatchProgressCard } from "./BatchProgressCard";
import type { BatchProgress, BatchType } from "./batchCard";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => vi.useRealTimers());

const p = (current: number, total: number, extra: Partial<BatchProgress> = {}): BatchProgress => ({
  current, total, success: 0, failed: 0, currentBook: "", ...extra,
});
const time = () => document.querySelector(".batch-time")?.textContent;
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

const heading = () => document.querySelector(".batch-heading")?.textContent;

describe("BatchProgressCard", () => {
  const headings: Array<{ type: BatchType; want: string }> = [
    { type: "metadata", want: "📝 Metadata Resolution: 3 of 8" },
    { type: "classify", want: "🤖 Classification & Tagging: 3 of 8" },
    { type: "description", want: "📖 Description Processing: 3 of 8" },
  ];
  it.each(headings)("$type card reads $want", ({ type, want }) => {
    render(<BatchProgressCard type={type} progress={p(3, 8, { success: 2, failed: 1 })} />);
    expect(document.querySelector(".batch-heading")?.textContent).toBe(want);
    expect(Array.from(document.querySelectorAll(".op-counter")).map((e) => e.textContent)).toEqual(["✓ 2 succeeded", "✗ 1 failed"]);
    // Screen readers skip the emoji and the marks; the card is named by its words.
    const hidden = Array.from(document.querySelectorAll('[aria-hidden="true"]')).map((e) => e.textContent);
    expect(hidden).toEqual([want.split(" ")[0], "✓", "✗"]);
    expect(screen.getByRole("region").getAttribute("aria-label")).toBe(want.slice(want.indexOf(" ") + 1));
  });

  it("counts elapsed seconds from the first total, estimates, then freezes when done", () => {
    const { rerender } = render(<BatchProgressCard type="classify" progress={p(0, 10, { currentBook: "Starting classification..." })} />);
    expect(heading()).toBe("🤖 Classification & Tagging: 0 of 10");
    expect(time()).toBe("0s elapsed | Estimating...");
    expect(document.querySelector(".bar-pulse")).not.toBeNull();
    advance(2500);
    expect(time()).toBe("2s elapsed | Estimating...");

    rerender(<BatchProgressCard type="classify" progress={p(4, 10, { success: 3, failed: 1, currentBook: "Dune" })} />);
    advance(1500);
    // 4 s for 4 books, 6 to go.
    expect(time()).toBe("4s elapsed | ~6s remaining");
    expect(Array.from(document.querySelectorAll(".op-counter")).map((e) => e.textContent)).toEqual(["✓ 3 succeeded", "✗ 1 failed"]);
    expect(screen.getByText("Dune")).toBeTruthy();
    expect((document.querySelector(".bar-fill") as HTMLElement).style.width).toBe("40%");

    rerender(<BatchProgressCard type="classify" progress={p(10, 10, { success: 10, currentBook: "Complete!" })} />);
    expect(time()).toBe("Done in 4s");
    advance(5000);
    expect(time()).toBe("Done in 4s");
    expect(screen.queryByText("Complete!")).toBeNull();
    expect((document.querySelector(".bar-fill") as HTMLElement).style.width).toBe("100%");
  });

  it("shows nothing without a total and restarts the clock when a total comes back", () => {
    const { rerender, container } = render(<BatchProgressCard type="metadata" progress={p(0, 3)} />);
    advance(7000);
    expect(time()).toBe("7s elapsed | Estimating...");
    rerender(<BatchProgressCard type="metadata" progress={p(0, 0)} />);
    expect(container.innerHTML).toBe("");
    advance(3000);
    rerender(<BatchProgressCard type="metadata" progress={p(0, 5)} />);
    expect(heading()).toBe("📝 Metadata Resolution: 0 of 5");
    advance(1000);
    expect(time()).toBe("1s elapsed | Estimating...");
  });
});
