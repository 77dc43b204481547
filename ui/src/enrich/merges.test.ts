import { book } from "../testing/books";
import type { BookGroup } from "../types";
import { md } from "./rules";
import {
  creditedNarrator, mergeAge, mergeAgeTags, mergeAuthor, mergeClassification, mergeDescription, mergeDna,
  mergeFixedDescription, mergeMetadata, mergeSuggestedTags, mergeTitle, mergeYear, runTags, usableResults,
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
  });

  // The user's tags of the messy library; the back end judged the others replaceable.
  const own = ["favorites", "Signed, Numbered", "book club", "Own: Audible"];
  const mixed = ["favorites", "thriller", "Signed, Numbered", "dna:pace:slow", "book club", "age-adult", "Own: Audible"];
  const judged = ["thriller", "dna:pace:slow", "age-adult"];

  it.each([
    ["own tags stay after the decided kinds, in their order",
      { tags: ["cozy"], dna_tags: ["dna:pacing:fast"], age_tags: ["age-teens"], replaced_tags: judged }, false,
      ["cozy", "dna:pacing:fast", "age-teens", ...own], ["tags", "dna"]],
    ["an answer without tags keeps every tag", { tags: [], dna_tags: [], age_tags: [], replaced_tags: judged }, false, mixed, []],
    ["an answer without tag lists keeps every tag", {}, false, mixed, []],
    ["a forced run keeps own tags too", { tags: ["cozy"], replaced_tags: judged }, true, ["cozy", ...own], ["tags"]],
    ["an answer repeating an own tag lists it once", { tags: ["book club", "cozy"], replaced_tags: judged }, false,
      ["book club", "cozy", "favorites", "Signed, Numbered", "Own: Audible"], ["tags"]],
    ["a tag added since the run was asked stays", { tags: ["cozy"], replaced_tags: [...judged, "favorites"] }, false,
      ["cozy", "Signed, Numbered", "book club", "Own: Audible"], ["tags"]],
  ])("classification tags: %s", (_, result, forced, tags, marks) => {
    const out = mergeClassification(book("b", { tags: mixed }), { id: "b", age_category: "Unknown", ...result }, forced);
    expect(meta(out).tags).toEqual(tags);
    expect(out.changedFields ?? []).toEqual(marks);
  });

  it.each([
    ["decided first, then the rest in order", ["b", "own", "a"], ["x", "y"], ["a", "b"], ["x", "y", "own"]],
    ["no decided tag: nothing changes", ["own"], [], ["own"], null],
    ["the same tags: nothing changes", ["x", "own"], ["x"], ["x"], null],
    ["repeats and blanks in the answer dropped", ["own"], ["x", "", "x"], [], ["x", "own"]],
    ["replaced list absent: every tag not decided stays", ["own", "old"], ["x"], undefined, ["x", "own", "old"]],
  ])("run tags: %s", (_, current, decided, replaced, want) => {
    expect(runTags(current, decided, replaced)).toEqual(want);
  });

  it("a forced classification replaces genres, themes, tropes and marks only once its result is here", () => {
    const before = book("b", { genres: ["Old"], tags: ["old"], themes: ["t"], tropes: ["r"] }, { changedFields: ["title"] });
    const out = mergeClassification(before, { id: "b", tags: ["new"], replaced_tags: ["old"] }, true);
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
    ["low confidence uses the suggestion", { confidence: 40, title: "T", suggested_title: "Suggested" }, ["A"], "Suggested", "A", ["title", "author"]],
    ["high confidence uses the title", { confidence: 60, title: "T", suggested_title: "Suggested" }, ["A"], "T", "A", ["title", "author"]],
    ["empty suggestion falls back", { confidence: 10, title: "T", suggested_title: "" }, ["SA"], "T", "SA", ["title", "author"]],
    ["empty values keep the book's", { confidence: 90, title: "", author: "" }, undefined, "Old", "Ann", []],
    ["the book's own values are no change", { confidence: 90, title: "Old", subtitle: "Keep" }, ["Ann"], "Old", "Ann", []],
  ])("title: %s", (_, result, authors, title, author, marks) => {
    const out = mergeTitle(b, { success: true, result, authors });
    expect(meta(out)).toMatchObject({ title, author, subtitle: "Keep" });
    expect(out?.changedFields ?? []).toEqual(marks);
    expect(out?.total_changes).toBe(marks.length ? 1 : 0);
  });

  // A book of two credits, one written surname first, as the server lists them.
  const duo = book("d", { title: "Duo", author: "Mirela Kostova, Le Guin, Ursula K.", authors: ["Mirela Kostova", "Le Guin, Ursula K."] });
  const scanned = book("s", { title: "Solo", author: "Walter M. Miller Jr." });

  it.each([
    ["the book's list as it is: no change", duo, ["Mirela Kostova", "Le Guin, Ursula K."], null, null],
    ["a scanned book's own text: no change", scanned, ["Walter M. Miller Jr."], null, null],
    ["a new list sets the text and the list", duo, ["Jane Roe", "Le Guin, Ursula K."],
      "Jane Roe, Le Guin, Ursula K.", ["Jane Roe", "Le Guin, Ursula K."]],
    ["no list: the authors stay", duo, undefined, null, null],
  ])("authors of a run: %s", (_, before, authors, text, list) => {
    const outs = [
      mergeTitle(before, { success: true, result: { title: md(before).title as string, confidence: 90 }, authors }),
      mergeAuthor(before, { id: before.id, fixed: true, authors }),
      mergeMetadata(before, { id: before.id, changed: true, authors }),
    ];
    for (const out of outs) {
      if (text === null) {
        expect(out).toBe(before);
      } else {
        expect(meta(out)).toMatchObject({ author: text, authors: list });
        expect(out?.changedFields).toEqual(["author"]);
        expect(out?.total_changes).toBe(1);
      }
    }
  });

  it("an author fix that did not fix the book changes nothing", () => {
    expect(mergeAuthor(duo, { id: "d", fixed: false, authors: ["Jane Roe"] })).toBe(duo);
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
    const tagged = mergeSuggestedTags(book("b", { tags: ["old", "dna:pace:fast"] }),
      { suggested_tags: ["cozy", "witty"], replaced_tags: ["old"] });
    expect(meta(tagged).tags).toEqual(["cozy", "witty", "dna:pace:fast"]);
    expect(tagged.total_changes).toBe(1);
    const aged = mergeAgeTags(tagged, { success: true, age_tags: ["age-12-plus", "cozy"], age_category: "Teen", content_rating: "G" });
    expect(meta(aged)).toMatchObject({ tags: ["cozy", "witty", "dna:pace:fast", "age-12-plus"], age_rating: "Teen", content_rating: "G" });
    expect(aged.total_changes).toBe(1);
    expect(mergeSuggestedTags(b, { suggested_tags: [] })).toBe(b);
  });

  it.each([
    ["AI Tags: vocabulary replaced, dna: and own tags kept", (x: BookGroup) =>
      mergeSuggestedTags(x, { suggested_tags: ["cozy"], replaced_tags: ["thriller", "age-adult"] }),
      ["cozy", "favorites", "Signed, Numbered", "dna:pace:slow", "book club", "Own: Audible"]],
    ["AI Tags: no suggestion keeps every tag", (x: BookGroup) => mergeSuggestedTags(x, { suggested_tags: [], replaced_tags: ["thriller"] }), null],
    ["DNA: its dna: tags replace the book's, after the others", (x: BookGroup) =>
      mergeDna(x, { success: true, dna_tags: ["dna:pacing:fast"] }),
      ["favorites", "thriller", "Signed, Numbered", "book club", "age-adult", "Own: Audible", "dna:pacing:fast"]],
    ["DNA: a profile without tags keeps every tag", (x: BookGroup) => mergeDna(x, { success: true, dna_tags: [] }), null],
    ["DNA: a failure keeps every tag", (x: BookGroup) => mergeDna(x, { success: false, dna_tags: ["dna:x"] }), null],
  ])("%s", (_, merge, tags) => {
    const before = book("b", { tags: ["favorites", "thriller", "Signed, Numbered", "dna:pace:slow", "book club", "age-adult", "Own: Audible"] });
    const out = merge(before);
    if (tags === null) expect(out).toBe(before);
    else expect(meta(out).tags).toEqual(tags);
  });
});
