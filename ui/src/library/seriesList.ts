// A book's series list kept in step with its series and book number. The push sends `all_series`
// as the book's whole series list, so every change of a series or a position (the editor, the
// enrichment runs, the one-book runs) goes through this one function.
import type { BookMetadata } from "../types";

export interface SeriesEntry {
  name: string;
  sequence?: string | null;
  source?: string | null;
}

const lower = (v: unknown) => (typeof v === "string" ? v.toLowerCase() : "");
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const same = (a: unknown, b: unknown) => (a ?? null) === (b ?? null);

/**
 * The book's series list once its series is `series` at position `sequence`: that series becomes
 * the first entry (with `source`); the entry it replaces (the book's series, else its first entry)
 * and any entry of the same name leave; a cleared series only removes the old one. When neither
 * the series nor the position changes, the list stays as it is.
 */
export function seriesListAfter(book: BookMetadata, series: string | null, sequence: string | null, source: string): SeriesEntry[] | undefined {
  const list = Array.isArray(book.all_series) ? (book.all_series as SeriesEntry[]) : [];
  if (same(book.series, series) && same(book.sequence, sequence)) return book.all_series as SeriesEntry[] | undefined;
  const replaced = lower(nonEmpty(book.series) ? book.series : list[0]?.name);
  const name = nonEmpty(series) ? series : null;
  const rest = list.filter((e) => lower(e.name) !== replaced && lower(e.name) !== lower(name));
  if (name === null) return rest;
  return [{ name, sequence, source }, ...rest];
}

/** The book's metadata with its series and position set and its series list in step. */
export function withSeries(book: BookMetadata, series: string | null, sequence: string | null, source: string): BookMetadata {
  const all = seriesListAfter(book, series, sequence, source);
  return { ...book, series, sequence, ...(all === undefined ? {} : { all_series: all }) };
}
