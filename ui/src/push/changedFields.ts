// What a push will change on the server, per book, with values. A book with a baseline (the
// values it was loaded with, or those its last push sent) is compared by the push rule with that
// baseline, exactly as the back end compares it with what the server holds. A scanned book never
// pushed has no baseline: its files' change entries say whether it is pushed, and the dialog shows
// every member its update may carry (the back end sends those that differ from the server's).
import type { BookGroup, BookMetadata } from "../types";
import { heldOf, pushChanges, wantedNames, type BookKind, type HeldValues, type PushBody, type SeriesValue } from "./pushRule";

/** The members of a media update, in the dialog's order, with the name the dialog gives each and
 * the baseline value it replaces. */
export const PUSHED_MEMBERS: ReadonlyArray<{ member: string; name: string; held: keyof HeldValues }> = [
  { member: "title", name: "title", held: "title" },
  { member: "subtitle", name: "subtitle", held: "subtitle" },
  { member: "authors", name: "author", held: "authors" },
  { member: "narrators", name: "narrator", held: "narrators" },
  { member: "series", name: "series", held: "series" },
  { member: "genres", name: "genres", held: "genres" },
  { member: "tags", name: "tags", held: "tags" },
  { member: "description", name: "description", held: "description" },
  { member: "publisher", name: "publisher", held: "publisher" },
  { member: "publishedYear", name: "year", held: "published_year" },
  { member: "isbn", name: "ISBN", held: "isbn" },
  { member: "asin", name: "ASIN", held: "asin" },
  { member: "language", name: "language", held: "language" },
  { member: "explicit", name: "explicit", held: "explicit" },
  { member: "abridged", name: "abridged", held: "abridged" },
];

/** A file's change key to the member of the update it changes. */
const FILE_CHANGE_MEMBER: Readonly<Record<string, string>> = {
  title: "title", author: "authors", artist: "authors", narrator: "narrators", genre: "genres", series: "series",
  sequence: "series", publisher: "publisher", description: "description", year: "publishedYear",
};

/** One member the push sends: its old value (null when the page does not know it) and the new. */
export interface MemberChange {
  name: string;
  old: unknown;
  new: unknown;
}

export interface BookPlan {
  kind: BookKind;
  /** The metadata the push sends for the book. */
  sent: BookMetadata;
  body: PushBody;
  changes: MemberChange[];
  /** The cover the user set goes up with it. */
  cover: boolean;
  /** The push sends the book (it has something to change). */
  pushes: boolean;
  /** What the server holds once it took the update: the book's next baseline. */
  after: HeldValues;
}

/** Books loaded from the server have no files and go by id; scanned books go by path. */
export const bookKind = (b: BookGroup): BookKind => (b.files.length === 0 ? "server" : "local");

/** Every author and narrator name the library holds as a list: such a name is never split. */
export function knownNames(library: readonly BookGroup[]): Set<string> {
  const out = new Set<string>();
  for (const b of library) {
    for (const key of ["authors", "narrators"]) {
      const l = b.metadata[key];
      if (Array.isArray(l)) for (const n of l) if (typeof n === "string") out.add(n);
    }
  }
  return out;
}

/** Texts the push sends that the user may clear. */
const CLEARABLE_TEXTS = ["subtitle", "description", "publisher", "year", "isbn", "asin", "language", "narrator"] as const;

/** The names a name text stands for, as the push takes them (see wantedNames). */
export const typedNames = (text: unknown, own: unknown, held: readonly string[], known: ReadonlySet<string>): string[] =>
  wantedNames(typeof text === "string" ? text : "", Array.isArray(own) ? (own as string[]) : [], held, known);

/**
 * The metadata a push sends for the book: the typed author and narrator texts carry their names as
 * lists (so the back end never has to split them again), and on a book with a baseline a text the
 * user cleared goes as "" (the push leaves a text without a value as the server holds it).
 */
export function pushedMetadata(b: BookGroup, known: ReadonlySet<string> = new Set()): BookMetadata {
  const held = b.loaded ? heldOf(b.loaded) : {};
  const out: BookMetadata = { ...b.metadata };
  const authors = typedNames(out.author, out.authors, held.authors ?? [], known);
  if (authors.length > 0) Object.assign(out, { authors, author: authors.join(", ") });
  if (typeof out.narrator === "string" && out.narrator !== "") {
    const narrators = typedNames(out.narrator, out.narrators, held.narrators ?? [], known);
    Object.assign(out, { narrators, narrator: narrators.join(", ") });
  }
  const loaded = b.loaded;
  if (loaded) {
    for (const k of CLEARABLE_TEXTS) {
      const was = loaded[k], now = out[k];
      if (typeof was === "string" && was !== "" && (now === undefined || now === null || now === "")) out[k] = "";
    }
    if (out.narrator === "") out.narrators = [];
  }
  return out;
}

const seriesText = (l: readonly SeriesValue[]) => l.map((s) => (s.sequence ? `${s.name} #${s.sequence}` : s.name));
const shown = (member: string, v: unknown): unknown => {
  if (member === "authors" && Array.isArray(v)) return v.map((a) => (typeof a === "string" ? a : (a as { name: string }).name));
  if (member === "series" && Array.isArray(v)) return seriesText(v as SeriesValue[]);
  return v ?? null;
};

/** What the push does for the book: the rule's update against its baseline, and its cover. */
export function bookPlan(b: BookGroup, known: ReadonlySet<string> = new Set()): BookPlan {
  const kind = bookKind(b);
  const sent = pushedMetadata(b, known);
  const held: HeldValues = b.loaded ? heldOf(b.loaded) : {};
  const { body, after } = pushChanges(sent, held, kind, known);
  const marked = new Set<string>();
  if (!b.loaded) for (const f of b.files) for (const k of Object.keys(f.changes ?? {})) if (FILE_CHANGE_MEMBER[k]) marked.add(FILE_CHANGE_MEMBER[k]);
  const values: Record<string, unknown> = { ...(body.metadata ?? {}), ...(body.tags ? { tags: body.tags } : {}) };
  const changes = PUSHED_MEMBERS.filter((m) => m.member in values).map((m) => ({
    name: m.name,
    old: b.loaded ? shown(m.member, held[m.held]) : null,
    new: shown(m.member, values[m.member]),
  }));
  const cover = b.coverSet === true;
  const pushes = cover || (b.loaded ? changes.length > 0 : marked.size > 0);
  return { kind, sent, body, changes: pushes ? changes : [], cover, pushes, after };
}

/** The fields the push will change for this book, each once, in the dialog's order (a cover the
 * user set last). */
export function changedFields(book: BookGroup, known: ReadonlySet<string> = new Set()): string[] {
  const plan = bookPlan(book, known);
  return [...plan.changes.map((c) => c.name), ...(plan.cover ? ["cover"] : [])];
}

/** The library as loaded: every book keeps a copy of the values it came with. */
export const withSnapshot = (groups: readonly BookGroup[]): BookGroup[] =>
  groups.map((g) => ({ ...g, loaded: structuredClone(g.metadata) }));
