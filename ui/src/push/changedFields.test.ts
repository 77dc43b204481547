import { describe, expect, it } from "vitest";
import { book } from "../testing/books";
import type { BookMetadata } from "../types";
import { changedBetween, changedFields, withSnapshot } from "./changedFields";

const LOADED: BookMetadata = {
  title: "Harbor Lights", author: "Ann Lee", subtitle: null, narrator: "Ruth Bell", series: "Old Harbor", sequence: "1",
  all_series: [{ name: "Old Harbor", sequence: "1" }], genres: ["Mystery"], tags: [], description: "Fog.", year: "2001",
  isbn: null, publisher: undefined, runtime_minutes: 300, confidence: { overall: 90 },
};

describe("changedBetween", () => {
  const cases: Array<{ name: string; edit: BookMetadata; want: string[] }> = [
    { name: "nothing edited", edit: {}, want: [] },
    { name: "the title alone", edit: { title: "Harbor Lights Revised" }, want: ["title"] },
    { name: "null, empty text, absent and an empty list are the same", edit: { subtitle: "", isbn: undefined, tags: null, publisher: null }, want: [] },
    { name: "a genre added", edit: { genres: ["Mystery", "Thriller"] }, want: ["genres"] },
    { name: "genres reordered", edit: { genres: ["Thriller", "Mystery"], tags: ["b"] }, want: ["genres", "tags"] },
    { name: "the series list alone counts as the series", edit: { all_series: [{ name: "Harbor Saga", sequence: "1" }] }, want: ["series"] },
    { name: "series and number", edit: { series: "Harbor Saga", sequence: "2" }, want: ["series", "book number"] },
    { name: "values the push does not send", edit: { runtime_minutes: 1, confidence: { overall: 10 }, language: "en" }, want: [] },
    { name: "a cover found", edit: { cover_url: "http://c/1.jpg" }, want: ["cover"] },
    { name: "case matters", edit: { author: "ann lee", year: "2002" }, want: ["author", "year"] },
    // The push leaves these as the server holds them, so emptying them changes nothing there;
    // emptied texts the push does clear still count.
    { name: "title, author and genres emptied", edit: { title: "", author: null, genres: [] }, want: [] },
    { name: "narrator, description, year and series emptied", edit: { narrator: "", description: null, year: "", series: null, sequence: null, all_series: [] },
      want: ["narrator", "series", "book number", "description", "year"] },
  ];
  it.each(cases)("$name", ({ edit, want }) => {
    expect(changedBetween(LOADED, { ...LOADED, ...edit })).toEqual(want);
  });

  it("counts tags emptied as no change, and tags replaced as one", () => {
    const tagged = { ...LOADED, tags: ["cozy"] };
    expect(changedBetween(tagged, { ...tagged, tags: [] })).toEqual([]);
    expect(changedBetween(tagged, { ...tagged, tags: ["cosy"] })).toEqual(["tags"]);
  });
});

describe("changedFields", () => {
  it("takes a loaded book's snapshot, not its file marks", () => {
    const [b] = withSnapshot([book("li_1", LOADED)]);
    expect(changedFields(b)).toEqual([]);
    // The snapshot is a copy: replacing values in the metadata shows them as changed.
    b.metadata.genres = ["Horror"];
    expect(changedFields({ ...b, metadata: { ...b.metadata, title: "New" } })).toEqual(["title", "genres"]);
  });

  it("counts a picked cover as a cover change, for loaded and scanned books alike", () => {
    const [b] = withSnapshot([book("li_1", LOADED)]);
    expect(changedFields({ ...b, coverSet: true })).toEqual(["cover"]);
    expect(changedFields({ ...b, coverSet: true, metadata: { ...b.metadata, title: "New", cover_url: "http://c/1.jpg" } }))
      .toEqual(["title", "cover"]);
    expect(changedFields(book("s", {}, { coverSet: true }))).toEqual(["cover"]);
  });

  it("counts a scanned book's file changes once per field", () => {
    const files = [0, 1].map((i) => ({
      id: `f${i}`, path: `/a/${i}.mp3`, filename: `${i}.mp3`,
      changes: { title: { old: "", new: "T" }, narrator: { old: "", new: "Narrated by N" }, genre: { old: "", new: "G" } },
    }));
    expect(changedFields(book("s", {}, { files }))).toEqual(["title", "narrator", "genres"]);
    expect(changedFields(book("s", {}, { files: [{ ...files[0], changes: { artist: { old: "a", new: "b" }, x: { old: "", new: "y" } } }] })))
      .toEqual(["author"]);
  });
});
