import { book } from "../testing/books";
import {
  chooseEntry, displayedBooks, filterLabel, INITIAL_VIEW, looksLikePersonName, missingBadges, panelSeries, rowSubtitle,
  runtimeText, seriesShown, sequenceShown, type ListView,
} from "./bookRules";

const view = (over: Partial<ListView> = {}): ListView => ({ ...INITIAL_VIEW, ...over });
const ids = (list: { id: string }[]) => list.map((b) => b.id);

describe("row texts", () => {
  it.each([
    [45, "45m"], [125, "2h"], [60, "1h"], [59, "59m"], [undefined, "0h"], [null, "0h"], [0, "0h"],
  ])("runtime %s minutes reads %s", (minutes, want) => {
    expect(runtimeText(minutes)).toBe(want);
  });

  it.each([
    ["3", true], [" 2.5 ", true], ["", false], ["  ", false], ["N/A", false], ["Or Null", false], ["?", false], ["TBD", false],
    [null, false], [4, false],
  ])("sequence %j is shown: %s", (seq, want) => {
    expect(sequenceShown(seq)).toBe(want);
  });

  it.each([
    ["John Smith", true], ["Martin Luther King Jr.", true], ["J. R. R. Tolkien Jr", false], ["The Expanse", true],
    ["Dune Saga", false], ["Agent 47", false], ["smith john", false], ["Plato", false],
  ])("%s looks like a person's name: %s", (name, want) => {
    expect(looksLikePersonName(name)).toBe(want);
  });

  it.each<[string, string | null, boolean, boolean]>([
    // name, author, shown in the list, shown in the panel
    ["Expanse Saga", "James S. A. Corey", true, true],
    // Two capitalised words are taken for a person's name.
    ["The Expanse", "James S. A. Corey", false, false],
    ["The Expanse Novels", "James S. A. Corey", true, true],
    ["Horror", null, false, true],
    ["Science Fiction", null, false, false],
    ["Unknown Series", null, false, false],
    ["X", null, false, false],
    ["Book #or null", null, false, false],
    ["Corey", "James S. A. Corey", false, false],
    ["smith", "smith, john", false, false],
    ["Brandon Sanderson", "Someone Else", false, false],
    ["Discworld", "Terry Pratchett", true, true],
  ])("series %j by %j: list %s, panel %s", (name, author, list, panel) => {
    expect(seriesShown(name, author, "list")).toBe(list);
    expect(seriesShown(name, author, "panel")).toBe(panel);
  });

  it("the part of the author before the comma hides the series in the list only", () => {
    // The author "Herbert, Frank" does not contain "Herbert Frank", but its first part equals "herbert".
    expect(seriesShown("Herbert", "Herbert Jr, Frank", "list")).toBe(false);
    const m = { title: "T", author: "Dune Chronicles, Frank Herbert", series: "Dune Chronicles", sequence: "1" };
    expect(rowSubtitle(m)).toBe("Dune Chronicles, Frank Herbert");
    expect(panelSeries({ ...m, author: "Ann Leckie, Ed." })).toEqual({ name: "Dune Chronicles", sequence: "1" });
  });

  it.each([
    [{ all_series: [{ name: "Wayfarers", sequence: "2" }], series: "", author: "Becky Chambers" }, "Wayfarers #2"],
    [{ all_series: [{ name: "Wayfarers", sequence: "unknown" }], author: "Becky Chambers" }, "Wayfarers"],
    [{ series: "Discworld", sequence: "7", author: "Terry Pratchett" }, "Discworld #7"],
    [{ series: "Horror", sequence: "7", author: "Stephen King" }, "Stephen King"],
    [{ author: "Ann Leckie" }, "Ann Leckie"],
  ])("second line of %j is %s", (m, want) => {
    expect(rowSubtitle(m)).toBe(want);
  });

  it("badges name what is missing, in order", () => {
    expect(missingBadges({})).toEqual(["DNA", "G", "D", "N"]);
    expect(missingBadges({ tags: ["dna:pace:fast"], genres: ["Fantasy"], description: "x", narrators: ["N"] })).toEqual([]);
    expect(missingBadges({ tags: ["DNA:pace"], genres: [], description: "", narrator: "Kate" })).toEqual(["DNA", "G", "D"]);
  });
});

describe("search, filters and sort", () => {
  const library = [
    book("split", { title: "Crimson Harbor", author: "Wendell Brightwater", added_at: 1 }),
    book("joined", { title: "Crimson Brightwater Tales", author: "Ida Moss", added_at: 2 }),
    book("series", { title: "Other", author: "X", all_series: [{ name: "Moonfall Cycle" }], genres: ["Horror"], added_at: 3 }),
    book("narr", { title: "Quiet", author: "Y", narrators: ["Sam Reed"], tags: ["dna:mood:dark"], added_at: 4 }),
  ];

  it.each([
    ["crimson brightwater", ["joined"]],
    ["  CRIMSON  ", ["joined", "split"]],
    ["moonfall", ["series"]],
    ["horror", ["series"]],
    ["sam reed", ["narr"]],
    ["dna:mood", ["narr"]],
    // A one-letter word is left out of the word rule but kept in the whole-text rule.
    ["tales c", []],
    ["crimson h", ["split"]],
    ["harbor crimson", ["split"]],
  ])("search %j finds %j", (search, want) => {
    expect(ids(displayedBooks(library, view({ search })))).toEqual(want);
  });

  it("filters by edited and processed state and by a missing value", () => {
    const done = book("done", { tags: ["dna:x"], genres: ["G"], description: "d", narrator: "n" }, { total_changes: 2 });
    const bare = book("bare", { genres: ["G"] });
    const all = [done, bare];
    expect(ids(displayedBooks(all, view({ edited: "edited" })))).toEqual(["done"]);
    expect(ids(displayedBooks(all, view({ edited: "unedited" })))).toEqual(["bare"]);
    expect(ids(displayedBooks(all, view({ processed: "processed" })))).toEqual(["done"]);
    expect(ids(displayedBooks(all, view({ processed: "unprocessed" })))).toEqual(["bare"]);
    expect(ids(displayedBooks(all, view({ missing: "genres" })))).toEqual([]);
    expect(ids(displayedBooks(all, view({ missing: "narrator" })))).toEqual(["bare"]);
  });

  it("sorts by the menu: Title twice is Z to A, Year first is newest first, ties keep library order", () => {
    const list = [
      book("b", { title: "beta", year: "2001-05" }), book("a", { title: "Alpha", year: "1999" }),
      book("c", { title: "gamma", year: "n.d." }), book("d", { title: "delta", year: "2001" }),
    ];
    let v = chooseEntry(INITIAL_VIEW, { sort: "title" });
    expect(ids(displayedBooks(list, v))).toEqual(["a", "b", "d", "c"]);
    v = chooseEntry(v, { sort: "title" });
    expect(ids(displayedBooks(list, v))).toEqual(["c", "d", "b", "a"]);
    v = chooseEntry(INITIAL_VIEW, { sort: "year" });
    expect(ids(displayedBooks(list, v))).toEqual(["b", "d", "a", "c"]);
    expect(ids(displayedBooks(list, INITIAL_VIEW))).toEqual(["b", "a", "c", "d"]);
  });

  it("keeps one filter at a time and labels the button by it", () => {
    let v = chooseEntry(view({ search: "x" }), "edited");
    expect([filterLabel(v), v.search]).toEqual(["Edited", "x"]);
    v = chooseEntry(v, { missing: "dna" });
    expect([filterLabel(v), v.edited, v.sortKey, v.ascending]).toEqual(["No DNA", "all", "missing_count", false]);
    v = chooseEntry(chooseEntry(v, { sort: "author" }), "recent");
    expect([filterLabel(v), v.missing, v.sortKey, v.ascending]).toEqual(["Recent", "all", "date_added", false]);
    v = chooseEntry(chooseEntry(v, { sort: "title" }), "all");
    expect(v).toEqual({ ...INITIAL_VIEW, sortKey: "title", ascending: true });
  });
});
