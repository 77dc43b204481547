import { describe, expect, it } from "vitest";
import { mergeMetadata } from "../enrich/merges";
import { book } from "../testing/books";
import { seriesListAfter, withSeries } from "./seriesList";

const TWO = { series: "Saga", sequence: "2.5", all_series: [{ name: "Saga", sequence: "2.5" }, { name: "Side", sequence: "Book 4" }] };

describe("seriesListAfter", () => {
  const cases = [
    { name: "a decided position", series: "Saga", sequence: "3", want: [{ name: "Saga", sequence: "3", source: "s" }, { name: "Side", sequence: "Book 4" }] },
    { name: "another first series", series: "Epic", sequence: "1", want: [{ name: "Epic", sequence: "1", source: "s" }, { name: "Side", sequence: "Book 4" }] },
    { name: "the second series made first", series: "Side", sequence: "4", want: [{ name: "Side", sequence: "4", source: "s" }] },
    { name: "the series cleared", series: null, sequence: null, want: [{ name: "Side", sequence: "Book 4" }] },
    { name: "nothing changed", series: "Saga", sequence: "2.5", want: TWO.all_series },
  ];
  it.each(cases)("$name", ({ series, sequence, want }) => {
    expect(seriesListAfter(TWO, series, sequence, "s")).toEqual(want);
  });

  it("sets the series, the position and the list together", () => {
    expect(withSeries({ title: "T" }, "Saga", "1", "s")).toEqual({ title: "T", series: "Saga", sequence: "1", all_series: [{ name: "Saga", sequence: "1", source: "s" }] });
  });
});

describe("Metadata Resolution's merge", () => {
  it("puts a decided series position into the series list the push sends", () => {
    const merged = mergeMetadata(book("b", TWO), { id: "b", changed: true, sequence: "3" });
    expect(merged.metadata.all_series).toEqual([{ name: "Saga", sequence: "3", source: "metadata_resolution" }, { name: "Side", sequence: "Book 4" }]);
    expect(merged.changedFields).toEqual(["sequence"]);
    const cleared = mergeMetadata(book("b", TWO), { id: "b", changed: true, series: null, sequence: null });
    expect(cleared.metadata.all_series).toEqual([{ name: "Side", sequence: "Book 4" }]);
  });
});
