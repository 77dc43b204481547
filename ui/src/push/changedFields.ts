// Which values a push will change on the server, per book. A book loaded from the server keeps
// the values it was loaded with (its snapshot); a field is changed when its value now differs
// from the snapshot. A book from a local scan has no snapshot: its files' change entries say
// which fields changed. Either way each field counts once per book.
import type { BookGroup, BookMetadata } from "../types";

/** The fields a push sends, as the dialog names them, with the metadata keys that hold each.
 * `neverEmptied`: the push never empties the field on the server (an empty title or author would
 * blank the book there, and an empty genre or tag list leaves the server's list as it is), so
 * emptying it is no change the push makes. */
export const PUSHED_FIELDS: ReadonlyArray<{ name: string; keys: readonly string[]; neverEmptied?: boolean }> = [
  { name: "title", keys: ["title"], neverEmptied: true },
  { name: "subtitle", keys: ["subtitle"] },
  { name: "author", keys: ["author"], neverEmptied: true },
  { name: "narrator", keys: ["narrator"] },
  { name: "series", keys: ["series", "all_series"] },
  { name: "book number", keys: ["sequence"] },
  { name: "genres", keys: ["genres"], neverEmptied: true },
  { name: "tags", keys: ["tags"], neverEmptied: true },
  { name: "description", keys: ["description"] },
  { name: "publisher", keys: ["publisher"] },
  { name: "year", keys: ["year"] },
  { name: "ISBN", keys: ["isbn"] },
  { name: "cover", keys: ["cover_url"], neverEmptied: true },
];

/** A file's change key to the field it changes. */
const FILE_CHANGE_FIELD: Readonly<Record<string, string>> = {
  title: "title", author: "author", artist: "author", narrator: "narrator", genre: "genres", series: "series",
  sequence: "book number", publisher: "publisher", description: "description", year: "year",
};

/** A value as compared: absent, null, empty text and an empty list are all "no value". */
function comparable(v: unknown): string {
  if (v === undefined || v === null || v === "") return "";
  if (Array.isArray(v) && v.length === 0) return "";
  return typeof v === "string" ? `s:${v}` : `j:${JSON.stringify(v)}`;
}

/** The fields whose value differs between the two records, in the dialog's order. */
export function changedBetween(loaded: BookMetadata, now: BookMetadata): string[] {
  return PUSHED_FIELDS.filter((f) => {
    const differs = f.keys.some((k) => comparable(loaded[k]) !== comparable(now[k]));
    return differs && !(f.neverEmptied && f.keys.every((k) => comparable(now[k]) === ""));
  }).map((f) => f.name);
}

/** The fields the push will change for this book, each once, in the dialog's order. A cover the
 * user picked counts as a change of the cover. */
export function changedFields(book: BookGroup): string[] {
  if (book.loaded) {
    const changed = changedBetween(book.loaded, book.metadata);
    return book.coverSet && !changed.includes("cover") ? [...changed, "cover"] : changed;
  }
  const marked = new Set<string>();
  if (book.coverSet) marked.add("cover");
  for (const f of book.files) {
    for (const k of Object.keys(f.changes ?? {})) {
      const name = FILE_CHANGE_FIELD[k];
      if (name) marked.add(name);
    }
  }
  return PUSHED_FIELDS.map((f) => f.name).filter((n) => marked.has(n));
}

/** The library as loaded: every book keeps a copy of the values it came with. */
export const withSnapshot = (groups: readonly BookGroup[]): BookGroup[] =>
  groups.map((g) => ({ ...g, loaded: structuredClone(g.metadata) }));
