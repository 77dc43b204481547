import { describe, expect, it } from "vitest";
import { book } from "../testing/books";
import type { BookGroup, BookMetadata } from "../types";
import {
  applyAgeAnswer, applySeriesAnswer, applyTitleAnswer, bookFolder, hasEdits, saveInto, savedBook, setAbridged,
  setField, shownText,
} from "./editorRules";

describe("field texts into the working copy", () => {
  const cases: Array<[string, string, unknown]> = [
    ["title", "", ""],
    ["title", "Dune", "Dune"],
    ["author", "", ""],
    ["subtitle", "", null],
    ["narrator", "Ann Reader", "Ann Reader"],
    ["series", "", null],
    ["sequence", "2.5", "2.5"],
    ["genres", "Fiction, , Fantasy ,Adventure, Horror", ["Fiction", "Fantasy", "Adventure", "Horror"]],
    ["genres", " , ", []],
    ["year", "", null],
    ["language", "", null],
    ["language", "fr", "fr"],
    ["runtime_minutes", "95", 95],
    ["runtime_minutes", "", null],
    ["age_rating", "Teens", "Teens"],
    ["content_rating", "", null],
  ];
  it.each(cases)("%s %j stores %j", (field, typed, stored) => {
    expect(setField({ title: "Old", author: "Old A" }, field, typed)[field]).toEqual(stored);
  });

  it("ticks abridged as true and unticks it to null; shows genres joined", () => {
    expect(setAbridged({}, true).abridged).toBe(true);
    expect(setAbridged({ abridged: true }, false).abridged).toBeNull();
    expect(shownText({ genres: ["A", "B"] }, "genres")).toBe("A, B");
    expect(shownText({ runtime_minutes: 61 }, "runtime_minutes")).toBe("61");
  });

  it("finds the book's folder from the first file, else the source path", () => {
    expect(bookFolder(book("a"))).toBe("/audiobooks/a");
    expect(bookFolder(book("b", { source_path: "/srv/b" }, { files: [] }))).toBe("/srv/b");
    expect(bookFolder(book("c", {}, { files: [] }))).toBe("");
  });

  it("sees edits, but not an emptied list that was absent", () => {
    expect(hasEdits({ title: "A" }, { title: "A", genres: [] })).toBe(false);
    expect(hasEdits({ title: "A" }, { title: "A", subtitle: null })).toBe(false);
    expect(hasEdits({ title: "A" }, { title: "B" })).toBe(true);
  });
});

describe("model answers", () => {
  const copy: BookMetadata = { title: "dune_01", author: "Herbert", subtitle: "Old Sub", series: "S", sequence: "1" };

  it.each([
    ["success takes non-empty values", { success: true, result: { title: "Dune", author: "", subtitle: "A Novel" } },
      { title: "Dune", author: "Herbert", subtitle: "A Novel" }, ""],
    ["failure shows the error", { success: false, error: "no match" }, { title: "dune_01", author: "Herbert" }, "no match"],
    ["success without result keeps the copy", { success: true, result: null }, { title: "dune_01" }, ""],
  ])("title: %s", (_, answer, expected, message) => {
    const out = applyTitleAnswer(copy, answer);
    expect(out.copy).toMatchObject(expected);
    expect(out.message).toBe(message);
  });

  it("series takes series and sequence when non-empty", () => {
    expect(applySeriesAnswer(copy, { success: true, result: { series: "Dune Chronicles", sequence: "" } }).copy)
      .toMatchObject({ series: "Dune Chronicles", sequence: "1" });
  });

  const genres = ["Fantasy", "Children's Books", "Young Adult", "Teen 13-17", "Middle Grade", "Adventure"];
  it.each([
    ["a younger category replaces the age genres and comes second", { genres },
      { success: true, age_category: "Teens", content_rating: "PG", reasoning: "School setting" },
      ["Fantasy", "Teens", "Adventure"], "Teens", "PG", "✓ Teens: School setting"],
    ["an empty list gets the category alone", { genres: [] },
      { success: true, age_category: "Young Adult", content_rating: "PG-13" },
      ["Young Adult"], "Young Adult", "PG-13", ""],
    ["a category already there is not added twice", { genres: ["Teens", "Fantasy"] },
      { success: true, age_category: "Teens", content_rating: "G" }, ["Teens", "Fantasy"], "Teens", "G", ""],
    ["Adult leaves the genres and is green", { genres },
      { success: true, age_category: "Adult", content_rating: "R", reasoning: "Violence" },
      genres, "Adult", "R", "✓ Adult: Violence"],
    ["a failure leaves the copy and shows the error", { genres, age_rating: "Teens" },
      { success: false, error: "lookup failed" }, genres, "Teens", undefined, "lookup failed"],
  ])("age: %s", (_, start, answer, expGenres, expAge, expContent, message) => {
    const out = applyAgeAnswer({ title: "T", ...start }, answer);
    expect(out.copy.genres).toEqual(expGenres);
    expect(out.copy.age_rating).toBe(expAge);
    expect(out.copy.content_rating).toBe(expContent);
    expect(out.message).toBe(message);
  });
});

describe("saving rebuilds the files' changes", () => {
  const twoFiles = (changes: BookGroup["files"][0]["changes"]): BookGroup =>
    book("b1", { title: "Dune", author: "Frank Herbert" }, {
      files: [
        { id: "f1", path: "/a/b1/01.mp3", filename: "01.mp3", changes, status: "changed" },
        { id: "f2", path: "/a/b1/02.mp3", filename: "02.mp3" },
      ],
      changedFields: ["title"],
    });

  it("records an untouched title from empty text, and keeps the old side of existing changes", () => {
    const b = twoFiles({ title: { old: "dune 01", new: "Dune" }, tags: { old: "", new: "x" } });
    const saved = savedBook(b, { ...b.metadata, narrator: "Scott Brick", genres: ["SF", "Classic"], year: "1965",
      series: "Dune", sequence: "1", publisher: "Ace", description: "Spice." });
    expect(saved.files[0].changes).toEqual({
      title: { old: "dune 01", new: "Dune" },
      author: { old: "", new: "Frank Herbert" },
      narrator: { old: "", new: "Narrated by Scott Brick" },
      genre: { old: "", new: "SF, Classic" },
      series: { old: "", new: "Dune" },
      sequence: { old: "", new: "1" },
      publisher: { old: "", new: "Ace" },
      description: { old: "", new: "Spice." },
      year: { old: "", new: "1965" },
    });
    expect(saved.files[1].changes?.title).toEqual({ old: "", new: "Dune" });
    expect(saved.files.map((f) => f.status)).toEqual(["changed", "changed"]);
    expect(saved.total_changes).toBe(2);
    // Earlier marks stay first; the values the edit changed are added once.
    expect(saved.changedFields).toEqual(["title", "series", "sequence", "narrator", "genres", "description", "year"]);
    expect(saved.metadata.narrator).toBe("Scott Brick");
  });

  it("leaves out values equal to the old side, and cleared narrator and genres", () => {
    const b = twoFiles({
      title: { old: "Dune", new: "x" }, author: { old: "Frank Herbert", new: "y" },
      narrator: { old: "", new: "Narrated by Someone" }, genre: { old: "", new: "SF" },
    });
    const saved = savedBook(b, { title: "Dune", author: "Frank Herbert", narrator: null, genres: [] });
    expect(saved.files[0].changes).toEqual({});
    expect(saved.files[0].status).toBe("unchanged");
    expect(saved.total_changes).toBe(1); // the second file still records title and author
  });

  it("keeps total_changes 0 for a book without files, but marks what the edit changed", () => {
    const b = book("nf", { title: "T", author: "A", age_rating: null, publisher: "P" }, { files: [], total_changes: 3 });
    const saved = savedBook(b, { title: "New", author: "A", age_rating: "Teens", publisher: "Q", genres: [] });
    expect(saved.total_changes).toBe(0);
    expect(saved.metadata.title).toBe("New");
    expect(saved.changedFields).toEqual(["title", "age"]);
    expect(savedBook(b, { ...b.metadata }).changedFields).toBeUndefined();
  });

  const S = (name: string, sequence: string | null, source = "abs") => ({ name, sequence, source });
  it.each([
    ["an edited series replaces the old one first", { series: "Saga", sequence: "1", all_series: [S("Saga", "1"), S("Other", "2")] },
      { series: "Grand Saga", sequence: "4" }, [S("Grand Saga", "4", "manual"), S("Other", "2")]],
    ["an edited book number keeps the name", { series: "Saga", sequence: "1", all_series: [S("Saga", "1")] },
      { series: "Saga", sequence: "2" }, [S("Saga", "2", "manual")]],
    ["a cleared series removes the old one", { series: "Saga", sequence: "1", all_series: [S("Saga", "1"), S("Other", "2")] },
      { series: null, sequence: null }, [S("Other", "2")]],
    ["a series typed where only the list had one replaces its first entry", { series: null, all_series: [S("Listed", "3")] },
      { series: "Typed", sequence: "1" }, [S("Typed", "1", "manual")]],
    ["an untouched series leaves the list", { series: "Saga", sequence: "1", all_series: [S("saga", "1"), S("Other", null)] },
      { series: "Saga", sequence: "1" }, [S("saga", "1"), S("Other", null)]],
  ])("series list: %s", (_, start, edit, expected) => {
    const b = book("s", { title: "T", ...start });
    expect(savedBook(b, { ...b.metadata, ...edit }).metadata.all_series).toEqual(expected);
  });

  it("saves into the library by id only", () => {
    const lib = [book("a"), book("b")];
    const out = saveInto(lib, "b", { title: "Bee", author: "" });
    expect(out[0]).toBe(lib[0]);
    expect(out[1].metadata.title).toBe("Bee");
  });
});
