import { describe, expect, it } from "vitest";
import { book } from "../testing/books";
import type { BookMetadata } from "../types";
import { bookPlan, changedFields, knownNames, pushedMetadata, withSnapshot } from "./changedFields";

const LOADED: BookMetadata = {
  title: "Harbor Lights", author: "Ann Lee", authors: ["Ann Lee"], subtitle: null, narrator: "Ruth Bell", narrators: ["Ruth Bell"],
  series: "Old Harbor", sequence: "1", all_series: [{ name: "Old Harbor", sequence: "1" }], genres: ["Mystery"], tags: ["cozy"],
  description: "Fog.", year: "2001", isbn: null, runtime_minutes: 300, confidence: { overall: 90 },
};
const loadedBook = (edit: BookMetadata = {}, extra = {}) => {
  const [b] = withSnapshot([book("li_1", LOADED, { files: [] })]);
  return { ...b, metadata: { ...b.metadata, ...edit }, ...extra };
};

describe("bookPlan", () => {
  const cases: Array<{ name: string; edit: BookMetadata; want: Array<[string, unknown, unknown]> }> = [
    { name: "nothing edited", edit: {}, want: [] },
    { name: "values the push does not send", edit: { runtime_minutes: 1, confidence: { overall: 10 }, cover_url: "http://c/1.jpg" }, want: [] },
    { name: "a title and a year", edit: { title: "Harbor Lights Revised", year: "2002" },
      want: [["title", "Harbor Lights", "Harbor Lights Revised"], ["year", "2001", "2002"]] },
    { name: "a cleared narrator and description", edit: { narrator: null, description: null },
      want: [["narrator", ["Ruth Bell"], []], ["description", "Fog.", ""]] },
    { name: "genres and tags emptied", edit: { genres: [], tags: [] }, want: [["genres", ["Mystery"], []], ["tags", ["cozy"], []]] },
    { name: "the series position", edit: { sequence: "2", all_series: [{ name: "Old Harbor", sequence: "2" }] },
      want: [["series", ["Old Harbor #1"], ["Old Harbor #2"]]] },
    { name: "asin and language", edit: { asin: "B001", language: "French" }, want: [["ASIN", null, "B001"], ["language", null, "French"]] },
  ];
  it.each(cases)("$name", ({ edit, want }) => {
    const plan = bookPlan(loadedBook(edit));
    expect(plan.changes.map((c) => [c.name, c.old, c.new])).toEqual(want);
    expect(plan.pushes).toBe(want.length > 0);
  });

  it("uploads a cover only when the user set one", () => {
    expect(bookPlan(loadedBook({ cover_url: "http://c/2.jpg" })).cover).toBe(false);
    const set = bookPlan(loadedBook({}, { coverSet: true }));
    expect([set.cover, set.pushes, set.changes]).toEqual([true, true, []]);
    expect(changedFields(loadedBook({ title: "New" }, { coverSet: true }))).toEqual(["title", "cover"]);
  });

  it("pushes a scanned book when its files mark a change, showing every member it may send", () => {
    const files = [{ id: "f", path: "/a/1.mp3", filename: "1.mp3", changes: { narrator: { old: "", new: "N" } } }];
    const marked = bookPlan(book("s", { title: "T", author: "A", genres: ["G"] }, { files }));
    expect(marked.kind).toBe("local");
    expect(marked.changes.map((c) => [c.name, c.old, c.new])).toEqual([["title", null, "T"], ["author", null, ["A"]], ["genres", null, ["G"]]]);
    expect(bookPlan(book("s", { title: "T", author: "A" })).pushes).toBe(false);
  });
});

describe("pushedMetadata", () => {
  it("sends typed names as lists, keeping names known in the library whole", () => {
    const library = [loadedBook(), book("li_2", { narrators: ["Vance, Odile"], authors: ["Penn & Teller"] }, { files: [] })];
    const known = knownNames(library);
    const sent = pushedMetadata(loadedBook({ author: "Ann Lee & Penn & Teller", narrator: "Vance, Odile, Ruth Bell" }), known);
    expect([sent.authors, sent.narrators]).toEqual([["Ann Lee", "Penn & Teller"], ["Vance, Odile", "Ruth Bell"]]);
    expect([sent.author, sent.narrator]).toEqual(["Ann Lee, Penn & Teller", "Vance, Odile, Ruth Bell"]);
  });

  it("sends texts the user cleared on a book with a baseline as empty, and a scanned book's as they are", () => {
    const sent = pushedMetadata(loadedBook({ year: null, subtitle: null }));
    expect([sent.year, sent.subtitle]).toEqual(["", null]);
    const scanned = book("s", { year: null, narrator: null });
    expect(pushedMetadata(scanned)).toEqual(scanned.metadata);
  });
});
