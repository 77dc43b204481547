import { books } from "../testing/books";
import { rowWindow } from "./BookList";
import { clickRow, EMPTY_SELECTION, isSelected, selectOnly, type Selection } from "./selection";

const displayed = books(12).reverse(); // displayed order differs from library order
const idsAt = (from: number, to: number) => displayed.slice(from, to + 1).map((b) => b.id).sort();
const sorted = (s: ReadonlySet<string>) => [...s].sort();
const plain = { shift: false, toggle: false };

describe("row clicks", () => {
  it("a plain click selects exactly the row and its files and focuses it", () => {
    let s = clickRow(EMPTY_SELECTION, displayed, 3, plain);
    s = clickRow({ ...s, allSelected: true }, displayed, 5, plain);
    expect(sorted(s.bookIds)).toEqual([displayed[5].id]);
    expect(sorted(s.fileIds)).toEqual([displayed[5].files[0].id]);
    expect([s.focusedId, s.allSelected, s.lastIndex]).toEqual([displayed[5].id, false, 5]);
  });

  it("shift-clicking upwards from row 10 to row 4 adds rows 4 to 10 of the displayed order", () => {
    let s = clickRow(EMPTY_SELECTION, displayed, 0, plain);
    s = clickRow(s, displayed, 10, { shift: false, toggle: true });
    s = clickRow(s, displayed, 4, { shift: true, toggle: false });
    expect(sorted(s.bookIds)).toEqual([...idsAt(4, 10), displayed[0].id].sort());
    expect(s.fileIds.size).toBe(8);
    expect([s.focusedId, s.lastIndex]).toEqual([displayed[4].id, 4]);
  });

  it("shift without an earlier click selects only the row; Ctrl or Cmd toggles a row and its files", () => {
    let s: Selection = clickRow(EMPTY_SELECTION, displayed, 2, { shift: true, toggle: false });
    expect(sorted(s.bookIds)).toEqual([displayed[2].id]);
    s = clickRow(s, displayed, 6, { shift: false, toggle: true });
    expect(sorted(s.bookIds)).toEqual([displayed[2].id, displayed[6].id].sort());
    s = clickRow(s, displayed, 2, { shift: false, toggle: true });
    expect(sorted(s.bookIds)).toEqual([displayed[6].id]);
    expect(sorted(s.fileIds)).toEqual([displayed[6].files[0].id]);
    // The toggled-off row is still the focused one.
    expect(s.focusedId).toBe(displayed[2].id);
    expect(isSelected(s, displayed[2].id)).toBe(false);
    expect(isSelected(s, displayed[3].id)).toBe(false);
    expect(isSelected({ ...s, allSelected: true }, displayed[3].id)).toBe(true);
  });
});

describe("virtual window", () => {
  it.each([
    [0, 800, 10000, { first: 0, last: 30 }],
    [800, 800, 10000, { first: 0, last: 30 }],
    [8000, 800, 10000, { first: 90, last: 120 }],
    [8040, 830, 10000, { first: 90, last: 121 }],
    [799_200, 800, 10000, { first: 9980, last: 10000 }],
    [0, 800, 12, { first: 0, last: 12 }],
  ])("scrollTop %i in a %i px view of %i books keeps rows %j", (top, height, count, want) => {
    expect(rowWindow(top, height, count)).toEqual(want);
  });
});

describe("selectOnly", () => {
  it.each([
    { ids: ["li_2", "li_4"], books: ["li_2", "li_4"] },
    { ids: ["li_4", "gone"], books: ["li_4"] },
    { ids: [], books: [] },
  ])("selects exactly $ids that are in the library", ({ ids, books: want }) => {
    const library = books(5);
    const s = selectOnly(library, ids);
    expect([...s.bookIds].sort()).toEqual(want);
    expect([...s.fileIds].sort()).toEqual(want.map((id) => `${id}-f1`));
    expect(s.allSelected).toBe(false);
    expect(library.filter((b) => isSelected(s, b.id)).map((b) => b.id)).toEqual(want);
  });
});
