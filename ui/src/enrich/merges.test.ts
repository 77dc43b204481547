import { book } from "../testing/books";
import type { BookGroup } from "../types";
import {
  creditedNarrator, mergeAge, mergeAgeTags, mergeClassification, mergeDescription, mergeDna, mergeFixedDescription,
  mergeMetadata, mergeSuggestedTags, mergeTitle, mergeYear, usableResults,
} from "./merges";

const meta = (b: BookGroup | null) => b?.metadata as Record<string, unknown>;

describe("consolidated merges", () => {
  const b = book("b", { title: "Old", author: "Ann", series: "Saga", sequence: "1", narrator: null });

  it.each([
    ["unchanged result is ignored", { id: "b", changed: false, title: "New" }, { title: "Old" }, [], 0],
    ["title and subtitle", { id: "b", changed: true, title: "New", author: "Ann", subtitle: "Sub" },
      { title: "New", author: "Ann", subtitle: "Sub", series: "Saga" }, ["title", "subtitle"], 1],
    ["null series clears it", { id: "b", changed: true, title: "", series: null },
      { title: "Old", series: null, sequence: "1" }, ["series"], 1],
    ["series and sequence carried", { id: "b", changed: true, series: "Saga", sequence: "2", narrator: "Kim" },
      { series: "Saga", sequence: "2", narrator: "Kim" }, ["narrator", "sequence"], 1],
  ])("metadata: %s", (_, result, values, marks, changes) => {
    const out = mergeMetadata(b, result);
    expect(meta(out)).toMatchObject(values);
    expect(out.changedFields ?? []).toEqual(marks);
    expect(out.total_changes).toBe(changes);
  });

  it.each([
    ["Narrated by Jane  Doe-Smith. More text", "Jane  Doe-Smith"],
    ["read by the author", "the author"],
    ["Performed by O'Neil and read by Kim", "O'Neil and read by Kim"],
    ["voiced by X", null],
    ["no credit here", null],
  ])("narrator credit in %j", (text, name) => {
    expect(creditedNarrator(text)).toBe(name);
  });

  it("description merge sets the narrator only when the book had none", () => {
    const text = "A tale of the sea, narrated by Kim Lo.";
    const none = mergeDescription(book("b", {}), { id: "b", changed: true, description: text });
    expect(meta(none)).toMatchObject({ description: text, narrator: "Kim Lo" });
    expect(none.changedFields).toEqual(["description", "narrator"]);
    const had = mergeDescription(book("b", { narrator: "Ann" }), { id: "b", changed: true, description: text });
    expect(meta(had).narrator).toBe("Ann");
    expect(had.changedFields).toEqual(["description"]);
  });

  it("classification: union of tags, marks, and the description only when changed", () => {
    const out = mergeClassification(book("b", { genres: ["Old"], themes: ["t0"] }), {
      id: "b", genres: ["Fantasy"], tags: ["cozy", "dna:x"], dna_tags: ["dna:x", "dna:y"], age_tags: ["age-12-plus"],
      age_category: "Teen", themes: [], tropes: ["found-family"], description: "New text", description_changed: false,
    }, false);
    expect(meta(out)).toMatchObject({
      genres: ["Fantasy"], tags: ["cozy", "dna:x", "dna:y", "age-12-plus"], themes: ["t0"], tropes: ["found-family"],
    });
    expect(meta(out).description).toBeUndefined();
    expect(out.changedFields).toEqual(["genres", "tags", "tropes", "age", "dna"]);
    const empty = mergeClassification(book("b", { tags: ["keep?"] }), { id: "b", age_category: "Unknown" }, false);
    expect(meta(empty).tags).toEqual([]);
    expect(empty.changedFields ?? []).toEqual([]);
  });

  it("a forced classification replaces genres, tags, themes, tropes and marks only once its result is here", () => {
    const before = book("b", { genres: ["Old"], tags: ["old"], themes: ["t"], tropes: ["r"] }, { changedFields: ["title"] });
    const out = mergeClassification(before, { id: "b", tags: ["new"] }, true);
    expect(meta(out)).toMatchObject({ genres: [], tags: ["new"], themes: [], tropes: [] });
    expect(out.changedFields).toEqual(["tags"]);
  });

  it("results with an error or without an id are not merged", () => {
    const map = usableResults([{ id: "a" }, { id: "b", error: "model failed" }, { id: "c", error: "" }, { title: "x" }]);
    expect([...map.keys()]).toEqual(["a", "c"]);
  });
});

describe("individual operation merges", () => {
  const b = book("b", { title: "Old", author: "Ann", subtitle: "Keep" });

  it.each([
    ["low confidence uses the suggestion", { confidence: 40, title: "T", suggested_title: "Suggested", author: "A" }, "Suggested", "A"],
    ["high confidence uses the title", { confidence: 60, title: "T", suggested_title: "Suggested", author: "A" }, "T", "A"],
    ["empty suggestion falls back", { confidence: 10, title: "T", suggested_title: "", suggested_author: "SA" }, "T", "SA"],
    ["empty values keep the book's", { confidence: 90, title: "", author: "" }, "Old", "Ann"],
  ])("title: %s", (_, result, title, author) => {
    const out = mergeTitle(b, { success: true, result });
    expect(meta(out)).toMatchObject({ title, author, subtitle: "Keep" });
    expect(out?.total_changes).toBe(1);
  });

  it.each([[{ success: false, result: { title: "T" } }], [{ success: true, result: null }], [null]])("title failure %#", (answer) => {
    expect(mergeTitle(b, answer)).toBeNull();
  });

  it.each([
    ["Teen answer for Fantasy, Young Adult", ["Fantasy", "Young Adult"], "Teen 13-17", ["Fantasy", "Teen 13-17"]],
    ["Adult leaves the genres", ["Fantasy", "Young Adult"], "Adult", ["Fantasy", "Young Adult"]],
    ["children's genres go", ["Children's Books", "Mystery", "Middle Grade"], "Kids", ["Mystery", "Kids"]],
    ["only genre", [], "Teen 13-17", ["Teen 13-17"]],
    ["a youth genre moves to second place", ["Teen 13-17", "Fantasy"], "Teen 13-17", ["Fantasy", "Teen 13-17"]],
    ["a kept category is not added twice", ["Kids", "Fantasy"], "Kids", ["Kids", "Fantasy"]],
  ])("age: %s", (_, genres, category, expected) => {
    const out = mergeAge(book("b", { genres }), { success: true, age_category: category, content_rating: "PG" });
    expect(meta(out)).toMatchObject({ genres: expected, age_rating: category, content_rating: "PG" });
  });

  it("age failures", () => {
    expect(mergeAge(b, { success: true, age_category: "" })).toBeNull();
    expect(mergeAge(b, { success: false, age_category: "Adult" })).toBeNull();
  });

  it.each([
    ["fixed with a tag", { fixed: true, year: "2001", pub_tag: "pub-2000s" }, "2001", ["x", "pub-2000s"], 1, ["year", "tags"]],
    ["not fixed, tag replaced without a change", { fixed: false, year: "2001", pub_tag: "pub-2000s" }, "1999", ["x", "pub-2000s"], 0, []],
    ["fixed without a tag", { fixed: true, year: "2001" }, "2001", ["pub-1990s", "x"], 1, ["year"]],
    ["no year: nothing", { fixed: true, year: "", pub_tag: "pub-2000s" }, "1999", ["pub-1990s", "x"], 0, []],
  ])("year: %s", (_, r, year, tags, changes, marks) => {
    const out = mergeYear(book("b", { year: "1999", tags: ["pub-1990s", "x"] }), { id: "b", ...r });
    expect(meta(out)).toMatchObject({ year, tags });
    expect(out.total_changes).toBe(changes);
    expect(out.changedFields ?? []).toEqual(marks);
  });

  it("fixed description with a two-name narrator", () => {
    const out = mergeFixedDescription(b, { id: "b", fixed: true, new_description: "New", extracted_narrator: "Ann Lee; ;Bo Kim " });
    expect(meta(out)).toMatchObject({ description: "New", narrator: "Ann Lee; ;Bo Kim ", narrators: ["Ann Lee", "Bo Kim"] });
    expect(out.total_changes).toBe(2);
    expect(mergeFixedDescription(b, { id: "b", fixed: false, new_description: "New" })).toBe(b);
  });

  it("AI tags keep the book's dna: tags; the age phase appends without counting", () => {
    const tagged = mergeSuggestedTags(book("b", { tags: ["old", "dna:pace:fast"] }), { suggested_tags: ["cozy", "witty"] });
    expect(meta(tagged).tags).toEqual(["cozy", "witty", "dna:pace:fast"]);
    expect(tagged.total_changes).toBe(1);
    const aged = mergeAgeTags(tagged, { success: true, age_tags: ["age-12-plus", "cozy"], age_category: "Teen", content_rating: "G" });
    expect(meta(aged)).toMatchObject({ tags: ["cozy", "witty", "dna:pace:fast", "age-12-plus"], age_rating: "Teen", content_rating: "G" });
    expect(aged.total_changes).toBe(1);
    expect(mergeSuggestedTags(b, { suggested_tags: [] })).toBe(b);
  });

  it("DNA replaces tags on success only", () => {
    expect(meta(mergeDna(b, { success: true, merged_tags: ["a", "dna:x"] })).tags).toEqual(["a", "dna:x"]);
    expect(mergeDna(b, { success: false, merged_tags: ["a"] })).toBe(b);
  });
});
