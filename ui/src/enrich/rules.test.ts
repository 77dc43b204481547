import { book } from "../testing/books";
import {
  COST_PER_BOOK, chunksOf, classifyRequest, costEstimate, metadataRequest, needsClassification, needsDescription,
  needsMetadata, yearRequest,
} from "./rules";

describe("cost estimate", () => {
  it.each([
    [0, "classification", ""],
    [3, "classification", "<1¢"],
    [20, "classification", "~3¢"],
    [100, "classification", "~$0.15"],
    [1000, "classification", "~$1.50"],
    [5, "descriptions", "<1¢"],           // 0.0025
    [10, "descriptions", "~1¢"],          // exactly half a cent rounds up
    [25, "metadataResolution", "~1¢"],    // 1.25 cents
    [50, "fixTitles", "~2¢"],             // 1.5 cents, half up
    [1, "runAll", "<1¢"],
    [100, "runAll", "~$0.26"],
    [38, "runAll", "~10¢"],               // 9.88 cents
  ] as const)("%i books of %s: %s", (n, key, text) => {
    expect(costEstimate(n, COST_PER_BOOK[key])).toBe(text);
  });
});

const withSeries = { subtitle: "A Subtitle", series: "Saga", author: "Ann Lee" };

describe("books that need work", () => {
  it.each([
    ["complete", { title: "Good", ...withSeries }, "Good", false],
    ["no subtitle", { title: "Good", author: "Ann Lee", series: "Saga" }, "Good", true],
    ["no title", { title: "", ...withSeries }, "x", true],
    ["no author", { title: "Good", ...withSeries, author: "" }, "Good", true],
    ["file extension", { title: "Good.mp3", ...withSeries }, "Good", true],
    ["underscore", { title: "Good_Book", ...withSeries }, "Good", true],
    ["slash in author", { title: "Good", ...withSeries, author: "A/B" }, "Good", true],
    ["unknown author", { title: "Good", ...withSeries, author: "UNKNOWN" }, "Good", true],
    ["book number without series", { title: "Good", ...withSeries, series: null }, "Saga Book 2", true],
    ["vol without series", { title: "Good", ...withSeries, series: null }, "Saga VOL 2", true],
    ["book number with series", { title: "Good", ...withSeries }, "Saga Book 2", false],
  ])("metadata: %s", (_, metadata, group, expected) => {
    expect(needsMetadata(book("b", metadata, { group_name: group }))).toBe(expected);
  });

  const long = "A long enough description of a story about a lighthouse keeper and her dog.";
  it.each([
    ["good", long, false],
    ["absent", undefined, true],
    ["short", "  Too short to count.  ", true],
    ["placeholder", `N/A ${long}`, true],
    ["placeholder after blanks", `  no description ${long}`, true],
    ["html", `${long} <br/>`, true],
    ["a lone angle", `${long} 3 < 4 and 5 > 2`, true],
    ["empty tag", `${long} <>`, false],
  ])("description: %s", (_, description, expected) => {
    expect(needsDescription(book("b", description === undefined ? {} : { description }))).toBe(expected);
  });

  const full = ["adventure", "Age-12-Plus", "dna:pace:fast"];
  it.each([
    ["classified", ["Fantasy"], full, false],
    ["no genres", [], full, true],
    ["no tags", ["Fantasy"], [], true],
    ["no age tag", ["Fantasy"], ["adventure", "dna:pace:fast"], true],
    ["for-teens is an age tag", ["Fantasy"], ["for-teens", "dna:x"], false],
    ["rated- is an age tag", ["Fantasy"], ["Rated-PG", "dna:x"], false],
    ["no dna tag", ["Fantasy"], ["age-12-plus"], true],
  ])("classification: %s", (_, genres, tags, expected) => {
    expect(needsClassification(book("b", { genres, tags }))).toBe(expected);
  });
});

describe("requests", () => {
  it("metadata request: file, folder, gathered values and nulls", () => {
    const b = book("b1", { title: "T", author: null, subtitle: "S", sequence: "2" }, { group_name: "Folder" });
    expect(metadataRequest(b, { id: "b1", abs_title: "AT", abs_series: "AS" })).toEqual({
      id: "b1", filename: "01.mp3", folder_name: "Folder", folder_path: "/audiobooks/b1", current_title: "T",
      current_author: "", current_authors: [], current_subtitle: "S", current_series: null, current_sequence: "2", audible_title: "AT",
      audible_author: null, audible_subtitle: null, audible_series: "AS", audible_sequence: null,
    });
    const noFiles = book("b2", { source_path: "/src/b2" }, { files: [] });
    expect(metadataRequest(noFiles)).toMatchObject({ filename: null, folder_path: "/src/b2", audible_title: null });
  });

  it("classification request carries no description or genres, and the book's tags to judge", () => {
    const b = book("b", { title: "T", genres: ["Fantasy"], tags: ["x"], description: "D", runtime_minutes: 90, year: "2001" });
    expect(classifyRequest(b)).toEqual({
      id: "b", title: "T", author: "", description: null, genres: [], tags: ["x"], duration_minutes: 90, narrator: null,
      series_name: null, series_sequence: null, year: "2001", publisher: null,
    });
  });

  it("year request takes the gathered years when there are some", () => {
    const b = book("b", { title: "T", year: "1999" });
    expect(yearRequest(b, { id: "b", ol_year: "2001", gb_date: "2001-02-03" })).toMatchObject({
      current_year: "1999", ol_year: "2001", ol_date: null, gb_year: null, gb_date: "2001-02-03", provider_year: null,
    });
    expect(yearRequest(b)).toMatchObject({ ol_year: null, provider_year: null });
  });

  it("chunks keep order and size", () => {
    expect(chunksOf([1, 2, 3, 4, 5], 2)).toEqual([[1, 2], [3, 4], [5]]);
    expect(chunksOf([1, 2], Infinity)).toEqual([[1, 2]]);
    expect(chunksOf([], 3)).toEqual([]);
  });
});
