// The push rule as the back end applies it: for one book and what the server holds, the media
// update the push sends (only the members that differ). The push dialog shows its outcome, so it
// follows the back end's rule exactly; both are checked against tests/data/push_rule_cases.json.
// Also the name rule for typed author and narrator text, the same on both sides.
import type { BookMetadata } from "../types";

/** A book loaded from the server ("server") holds every value the server had, so an empty list
 * on it is the user's clearing; a book from a local scan ("local") holds only what its files say. */
export type BookKind = "server" | "local";

export interface SeriesValue {
  name: string;
  sequence?: string | null;
}

/** What the server holds for a book, as the push compares with it. */
export interface HeldValues {
  title?: string | null;
  subtitle?: string | null;
  description?: string | null;
  publisher?: string | null;
  published_year?: string | null;
  isbn?: string | null;
  asin?: string | null;
  language?: string | null;
  explicit?: boolean | null;
  abridged?: boolean | null;
  authors?: string[];
  narrators?: string[];
  series?: SeriesValue[];
  genres?: string[];
  tags?: string[];
}

// ---- names ----

const NAME_SUFFIXES = new Set(["jr.", "sr.", "iii", "phd", "jr", "sr", "ii", "iv", "md", "dr.", "dr"]);
const NAME_PARTICLES = new Set(["van", "von", "del", "de", "la", "le", "da", "di"]);

/** A word of single letters each followed by a full stop ("K.", "J.R.R."). */
const isInitials = (word: string) => word.split(".").every((piece) => [...piece].length <= 1);

/** Words of a part that can carry a person's name. */
const nameWordCount = (part: string) =>
  part.split(/\s+/u).filter((w) => w !== "" && !isInitials(w) && !NAME_PARTICLES.has(w.toLowerCase()) && !NAME_SUFFIXES.has(w.toLowerCase())).length;

/** A comma-joined list of full names ("Ann Leckie, Bob Reyes"), not "Surname, Given". */
function isFullNameList(text: string): boolean {
  let parts = 0;
  for (const part of text.split(",")) {
    if (part.trim() === "") continue;
    if (nameWordCount(part) < 2) return false;
    parts++;
  }
  return parts >= 2;
}

/** The people a credit names, as the local scan splits it: at " & " and "; ", and at commas only
 * between full names; "Le Guin, Ursula K." stays one person. */
export function splitPeople(text: string): string[] {
  const out: string[] = [];
  for (const byAmp of text.split(" & ")) {
    for (const piece of byAmp.split("; ")) {
      for (const part of isFullNameList(piece) ? piece.split(",") : [piece]) {
        const name = part.trim();
        if (name !== "") out.push(name);
      }
    }
  }
  return out;
}

/** The people a typed name text stands for: a run of pieces between "," and "&" that spells a
 * known name stays that name; the rest is split as the local scan splits credits. */
export function splitNames(text: string, known: ReadonlySet<string>): string[] {
  const spans: Array<[number, number]> = [];
  let begin = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i === text.length || text[i] === "," || text[i] === "&") {
      spans.push([begin, i]);
      begin = i + 1;
    }
  }
  const spanText = (from: number, to: number) => text.slice(spans[from][0], spans[to][1]);
  const out: string[] = [];
  let pending: number | null = null;
  const flush = (end: number) => {
    if (pending === null) return;
    // Separators at either end of the run (a trailing ", ") belong to no name.
    out.push(...splitPeople(spanText(pending, end - 1).replace(/^[ \t,&;]+|[ \t,&;]+$/g, "")));
    pending = null;
  };
  for (let i = 0; i < spans.length;) {
    let last: number | null = null;
    for (let j = spans.length - 1; j >= i && last === null; j--) {
      const whole = spanText(i, j).trim();
      if (whole !== "" && known.has(whole)) last = j;
    }
    if (last === null) {
      if (pending === null) pending = i;
      i++;
      continue;
    }
    flush(i);
    out.push(spanText(i, last).trim());
    i = last + 1;
  }
  flush(spans.length);
  return out;
}

// ---- the rule ----

const str = (v: unknown): string | null => (typeof v === "string" ? v : typeof v === "number" ? String(v) : null);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const seriesList = (v: unknown): SeriesValue[] =>
  Array.isArray(v) ? v.filter((s): s is SeriesValue => !!s && typeof s.name === "string").map((s) => ({ name: s.name, sequence: str(s.sequence) })) : [];
const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
const sameSeries = (a: readonly SeriesValue[], b: readonly SeriesValue[]) =>
  a.length === b.length && a.every((x, i) => x.name === b[i].name && (x.sequence ?? null) === (b[i].sequence ?? null));
const blank = (s: string | null) => s === null || s.trim() === "";

/** The names a name text stands for: the record's own list when the text is empty, that list
 * joined or its first name alone; the held names while the text is theirs joined; else the text
 * split by the name rule with the known, held and own names kept whole. */
export function wantedNames(text: string, own: readonly string[], held: readonly string[], known: ReadonlySet<string>): string[] {
  if (text === "" || (own.length > 0 && (text === own.join(", ") || text === own[0]))) return [...own];
  if (text === held.join(", ")) return [...held];
  return splitNames(text, new Set([...known, ...held, ...own]));
}

function wantedSeries(book: BookMetadata, held: SeriesValue[], kind: BookKind): SeriesValue[] | null {
  const list = seriesList(book.all_series);
  if (list.length > 0) {
    const named = list.filter((s) => !blank(s.name));
    return named.length > 0 ? named : null;
  }
  const name = str(book.series);
  if (blank(name)) return kind === "server" ? [] : null;
  const lower = (name as string).toLowerCase();
  return [{ name: name as string, sequence: str(book.sequence) }, ...held.slice(1).filter((s) => s.name.toLowerCase() !== lower)];
}

export interface PushBody {
  metadata?: Record<string, unknown>;
  tags?: string[];
}

/** The media update the push sends for the book against what the server holds ({} when nothing
 * differs), and what the server holds once it took it. */
export function pushChanges(book: BookMetadata, held: HeldValues, kind: BookKind, known: ReadonlySet<string> = new Set()): { body: PushBody; after: HeldValues } {
  const meta: Record<string, unknown> = {};
  const after: HeldValues = { ...held };
  const server = kind === "server";
  const title = str(book.title) ?? "";
  if (title !== "" && title !== (held.title ?? "")) {
    meta.title = title;
    after.title = title;
  }
  const texts: Array<[string, keyof HeldValues, string]> = [
    ["subtitle", "subtitle", "subtitle"], ["description", "description", "description"], ["publisher", "publisher", "publisher"],
    ["publishedYear", "published_year", "year"], ["isbn", "isbn", "isbn"], ["asin", "asin", "asin"], ["language", "language", "language"],
  ];
  for (const [key, heldKey, bookKey] of texts) {
    const mine = str(book[bookKey]);
    if (mine === null || mine === ((held[heldKey] as string | null | undefined) ?? "")) continue;
    meta[key] = mine;
    (after as Record<string, unknown>)[heldKey] = mine === "" ? null : mine;
  }
  for (const key of ["explicit", "abridged"] as const) {
    const mine = typeof book[key] === "boolean" ? (book[key] as boolean) : null;
    if (mine === null && !server) continue;
    const want = mine ?? false;
    if (want === (held[key] ?? false)) continue;
    meta[key] = want;
    after[key] = want;
  }
  const heldAuthors = held.authors ?? [];
  const authors = wantedNames(str(book.author) ?? "", strings(book.authors), heldAuthors, known);
  if (authors.length > 0 && !sameList(authors, heldAuthors)) {
    meta.authors = authors.map((name, i) => ({ id: `new-${i + 1}`, name }));
    after.authors = authors;
  }
  const heldNarrators = held.narrators ?? [];
  const narratorText = str(book.narrator);
  const ownNarrators = strings(book.narrators);
  const narrators = narratorText !== null
    ? (narratorText === "" ? [] : wantedNames(narratorText, ownNarrators, heldNarrators, known))
    : ownNarrators.length > 0 || server ? ownNarrators : null;
  if (narrators !== null && !sameList(narrators, heldNarrators)) {
    meta.narrators = narrators;
    after.narrators = narrators;
  }
  const genres = strings(book.genres);
  if ((server || genres.length > 0) && !sameList(genres, held.genres ?? [])) {
    meta.genres = genres;
    after.genres = genres;
  }
  const series = wantedSeries(book, held.series ?? [], kind);
  if (series !== null && !sameSeries(series, held.series ?? [])) {
    meta.series = series.map((s) => (s.sequence == null ? { name: s.name } : { name: s.name, sequence: s.sequence }));
    after.series = series;
  }
  const body: PushBody = {};
  if (Object.keys(meta).length > 0) body.metadata = meta;
  const tags = strings(book.tags);
  if ((server || tags.length > 0) && !sameList(tags, held.tags ?? [])) {
    body.tags = tags;
    after.tags = tags;
  }
  return { body, after };
}

/** What the server holds for a book loaded from it, from the values it was loaded with. */
export function heldOf(loaded: BookMetadata): HeldValues {
  const names = (list: unknown, text: unknown) => {
    const l = strings(list);
    return l.length > 0 ? l : blank(str(text)) ? [] : [str(text) as string];
  };
  const series = seriesList(loaded.all_series);
  const bool = (v: unknown) => (typeof v === "boolean" ? v : null);
  return {
    title: str(loaded.title), subtitle: str(loaded.subtitle), description: str(loaded.description), publisher: str(loaded.publisher),
    published_year: str(loaded.year), isbn: str(loaded.isbn), asin: str(loaded.asin), language: str(loaded.language),
    explicit: bool(loaded.explicit), abridged: bool(loaded.abridged),
    authors: names(loaded.authors, loaded.author), narrators: names(loaded.narrators, loaded.narrator),
    series: series.length > 0 ? series : blank(str(loaded.series)) ? [] : [{ name: str(loaded.series) as string, sequence: str(loaded.sequence) }],
    genres: strings(loaded.genres), tags: strings(loaded.tags),
  };
}

/** The page record of what the server holds once it took the update: the book's new baseline. */
export function loadedAfter(loaded: BookMetadata, after: HeldValues): BookMetadata {
  const series = after.series ?? [];
  return {
    ...loaded,
    title: after.title ?? "", subtitle: after.subtitle ?? null, description: after.description ?? null, publisher: after.publisher ?? null,
    year: after.published_year ?? null, isbn: after.isbn ?? null, asin: after.asin ?? null, language: after.language ?? null,
    explicit: after.explicit ?? null, abridged: after.abridged ?? null,
    authors: after.authors ?? [], author: (after.authors ?? []).join(", "),
    narrators: after.narrators ?? [], narrator: (after.narrators ?? []).length > 0 ? (after.narrators ?? []).join(", ") : null,
    all_series: series.map((s) => ({ name: s.name, sequence: s.sequence ?? null })),
    series: series[0]?.name ?? null, sequence: series[0]?.sequence ?? null,
    genres: after.genres ?? [], tags: after.tags ?? [],
  };
}
