import { idleLibraryProgress, visibleCards, visiblePanels, type LibraryProgress } from "./libraryProgress";

function withRunning(edit: (p: LibraryProgress) => void): LibraryProgress {
  const p = idleLibraryProgress();
  edit(p);
  return p;
}

describe("visiblePanels", () => {
  const cases: Array<{ name: string; p: LibraryProgress; want: string[] }> = [
    { name: "nothing runs", p: idleLibraryProgress(), want: [] },
    {
      name: "two flows at once keep the fixed order",
      p: withRunning((p) => {
        p.operations.dna = { running: true, progress: { current: 1, total: 4 } };
        p.operations.tags = { running: true, progress: { current: 0, total: 9 } };
      }),
      want: ["tags", "dna"],
    },
    {
      name: "the load panel comes first",
      p: withRunning((p) => {
        p.operations.enrichment = { running: true, progress: { current: 1, total: 5 } };
        p.load = { running: true, progress: { ...p.load.progress, total: 30 } };
      }),
      want: ["load", "enrichment"],
    },
    {
      name: "a running flow without a total stays hidden",
      p: withRunning((p) => {
        p.operations.years = { running: true, progress: { current: 0, total: 0 } };
      }),
      want: [],
    },
    {
      name: "a finished flow stays hidden even with numbers",
      p: withRunning((p) => {
        p.operations.age = { running: false, progress: { current: 3, total: 3 } };
      }),
      want: [],
    },
  ];
  it.each(cases)("$name", ({ p, want }) => {
    expect(visiblePanels(p)).toEqual(want);
  });
});

describe("visibleCards", () => {
  it("shows active runs with a total, metadata before classify before description", () => {
    const p = withRunning((x) => {
      x.cards.description = { running: true, progress: { current: 0, total: 2, success: 0, failed: 0, currentBook: "" } };
      x.cards.metadata = { running: true, progress: { current: 1, total: 2, success: 1, failed: 0, currentBook: "" } };
      x.cards.classify = { running: true, progress: { current: 0, total: 0, success: 0, failed: 0, currentBook: "" } };
    });
    expect(visibleCards(p)).toEqual(["metadata", "description"]);
  });
});
