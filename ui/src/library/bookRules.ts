// What the book list shows of a book and which books it shows: the processed state, the missing
// badges, the series display rules, the runtime, and the filtering and sorting of the library.
import type { BookGroup, ChangeKey } from "../types";

export interface SeriesEntry {
  name: string;
  sequence?: string | null;
}

/** The metadata fields the list and the detail panel read. */
export interface ShownMetadata {
  title?: string | null;
  author?: string | null;
  series?: string | null;
  sequence?: string | null;
  all_series?: SeriesEntry[];
  narrator?: string | null;
  narrators?: string[];
  genres?: string[];
  tags?: string[];
  description?: string | null;
  year?: string | null;
  runtime_minutes?: number | null;
  added_at?: number | null;
}

export const meta = (book: BookGroup): ShownMetadata => book.metadata as ShownMetadata;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// ---- processed state and missing values ----

export const hasDnaTag = (m: ShownMetadata) => (m.tags ?? []).some((t) => t.startsWith("dna:"));
export const hasGenres = (m: ShownMetadata) => (m.genres ?? []).length > 0;
export const hasDescription = (m: ShownMetadata) => text(m.description).length > 0;
export const hasNarrator = (m: ShownMetadata) => text(m.narrator).length > 0 || (m.narrators ?? []).length > 0;

export type MissingKind = "dna" | "genres" | "description" | "narrator";

const MISSING: ReadonlyArray<{ kind: MissingKind; badge: string; present: (m: ShownMetadata) => boolean }> = [
  { kind: "dna", badge: "DNA", present: hasDnaTag },
  { kind: "genres", badge: "G", present: hasGenres },
  { kind: "description", badge: "D", present: hasDescription },
  { kind: "narrator", badge: "N", present: hasNarrator },
];

/** The badges of the values a book lacks, in the row's order. */
export function missingBadges(m: ShownMetadata): string[] {
  return MISSING.filter((x) => !x.present(m)).map((x) => x.badge);
}

export const missingCount = (m: ShownMetadata) => missingBadges(m).length;
export const isProcessed = (m: ShownMetadata) => missingCount(m) === 0;

function lacks(m: ShownMetadata, kind: MissingKind): boolean {
  return !MISSING.find((x) => x.kind === kind)!.present(m);
}

// ---- series display rules ----

const NO_SEQUENCE = new Set(["null", "or null", "none", "n/a", "na", "unknown", "?", "tbd"]);

/** Whether a sequence is worth showing. */
export function sequenceShown(sequence: unknown): sequence is string {
  if (typeof sequence !== "string") return false;
  const t = sequence.trim();
  return t.length > 0 && !NO_SEQUENCE.has(t.toLowerCase());
}

const SERIES_STOP_LIST = [
  "null", "or null", "none", "n/a", "na", "unknown", "unknown series", "standalone", "stand-alone",
  "stand alone", "single", "single book", "not a series", "no series", "not part of a series",
  "no series name", "series name", "series", "title", "book", "audiobook", "undefined",
  "not applicable", "not available", "tbd", "tba", "biography", "autobiography", "memoir", "memoirs",
  "fiction", "non-fiction", "nonfiction", "mystery", "thriller", "romance", "fantasy",
  "science fiction", "sci-fi", "horror", "historical fiction", "literary fiction", "self-help",
  "self help", "history", "true crime", "comedy", "humor", "drama", "adventure", "action", "suspense",
  "classic", "classics", "poetry", "essay", "essays", "short stories", "anthology", "collection",
  "young adult", "ya", "children", "kids", "juvenile", "teen", "business", "economics", "psychology",
  "philosophy", "religion", "spirituality", "health", "wellness", "cooking", "travel", "science",
  "technology", "politics", "sociology", "education", "reference",
];
const LIST_STOP = new Set(SERIES_STOP_LIST);
/** The detail panel's shorter stop list: the list's, from "null" to "science fiction". */
const PANEL_STOP = new Set(SERIES_STOP_LIST.slice(0, SERIES_STOP_LIST.indexOf("science fiction") + 1));

const SERIES_WORDS = [
  "series", "saga", "chronicles", "trilogy", "book", "collection", "adventures", "mysteries", "tales",
  "stories", "cycle",
];
const NAME_SUFFIXES = new Set(["jr", "jr.", "sr", "sr.", "ii", "iii", "iv", "phd", "md", "dr", "dr."]);

/** Whether a text looks like a person's name rather than a series. */
export function looksLikePersonName(name: string): boolean {
  const words = name.split(/\s+/).filter(Boolean);
  if (words.length < 2 || words.length > 4) return false;
  const lower = name.toLowerCase();
  if (SERIES_WORDS.some((w) => lower.includes(w))) return false;
  return words.every((w) => {
    if (NAME_SUFFIXES.has(w.toLowerCase())) return true;
    const first = [...w][0];
    return !/\d/.test(w) && first === first.toUpperCase();
  });
}

/**
 * Whether a series name is shown for a book by `author`. The list compares the name also with
 * the author's part before the first comma; the detail panel does not and uses its shorter stop
 * list.
 */
export function seriesShown(series: unknown, author: unknown, where: "list" | "panel" = "list"): series is string {
  if (typeof series !== "string") return false;
  const name = series.trim();
  if (name.length < 2) return false;
  const lower = name.toLowerCase();
  if ((where === "list" ? LIST_STOP : PANEL_STOP).has(lower)) return false;
  if (lower.includes("or null") || lower.includes("#or null")) return false;
  const a = typeof author === "string" ? author.trim().toLowerCase() : "";
  if (a.length > 0) {
    if (a === lower || a.includes(lower)) return false;
    if (where === "list" && a.split(",")[0].trim() === lower) return false;
  }
  return !(name.split(/\s+/).length === 2 && looksLikePersonName(name));
}

/** The line under a row's title: the first series entry, else a shown series, else the author. */
export function rowSubtitle(m: ShownMetadata): string {
  const withSeq = (name: string, seq: unknown) => (sequenceShown(seq) ? `${name} #${seq}` : name);
  const first = m.all_series?.[0];
  if (first) return withSeq(first.name, first.sequence);
  if (seriesShown(m.series, m.author)) return withSeq(m.series, m.sequence);
  return text(m.author);
}

/** The series the detail panel shows: the first entry, else a series that passes its rule. */
export function panelSeries(m: ShownMetadata): SeriesEntry | null {
  const first = m.all_series?.[0];
  if (first) return first;
  if (seriesShown(m.series, m.author, "panel")) return { name: m.series, sequence: m.sequence };
  return null;
}

/** The runtime of a row: "{h}h" from an hour, else "{m}m"; "0h" without a runtime. */
export function runtimeText(minutes: unknown): string {
  if (typeof minutes !== "number" || !(minutes > 0)) return "0h";
  const h = Math.floor(minutes / 60);
  return h >= 1 ? `${h}h` : `${Math.floor(minutes)}m`;
}

/** How a change key is written on a chip. */
export function chipLabel(key: ChangeKey): string {
  return key === "description" ? "desc" : key === "sequence" ? "seq" : key;
}

// ---- filtering and sorting ----

export type SortKey = "date_added" | "title" | "author" | "year" | "missing_count";
export type EditedFilter = "all" | "edited" | "unedited";
export type ProcessedFilter = "all" | "processed" | "unprocessed";
export type MissingFilter = "all" | MissingKind;

export interface ListView {
  search: string;
  sortKey: SortKey;
  ascending: boolean;
  edited: EditedFilter;
  processed: ProcessedFilter;
  missing: MissingFilter;
  recent: boolean;
}

export const INITIAL_VIEW: ListView = {
  search: "", sortKey: "date_added", ascending: false, edited: "all", processed: "all", missing: "all", recent: false,
};

export const filterActive = (v: ListView) =>
  v.edited !== "all" || v.processed !== "all" || v.missing !== "all" || v.recent;

/** The label of the filter button; the first that applies. */
export function filterLabel(v: ListView): string {
  const missing: Record<MissingFilter, string> = {
    all: "", dna: "No DNA", genres: "No Genres", description: "No Desc", narrator: "No Narrator",
  };
  if (v.missing !== "all") return missing[v.missing];
  if (v.edited === "edited") return "Edited";
  if (v.edited === "unedited") return "Unedited";
  if (v.processed === "processed") return "Processed";
  if (v.processed === "unprocessed") return "Unprocessed";
  if (v.recent) return "Recent";
  return "All";
}

/** A search over lower-cased values: the whole text, or every word of two or more characters. */
export function makeMatcher(search: string): ((value: string) => boolean) | null {
  const whole = search.trim().toLowerCase();
  if (whole.length === 0) return null;
  const words = whole.split(/\s+/).filter((w) => w.length >= 2);
  const byWords = words.length > 1;
  return (value) => {
    const v = value.toLowerCase();
    return v.includes(whole) || (byWords && words.every((w) => v.includes(w)));
  };
}

function searchedValues(book: BookGroup): string[] {
  const m = meta(book);
  return [
    text(m.title), text(m.author), text(m.series), ...(m.all_series ?? []).map((s) => text(s.name)),
    text(m.narrator), ...(m.narrators ?? []).map(text), text(book.group_name), ...(m.genres ?? []).map(text),
    ...(m.tags ?? []).map(text),
  ].filter((v) => v.length > 0);
}

const leadingYear = (year: unknown) => {
  const found = /^\d+/.exec(text(year));
  return found ? Number.parseInt(found[0], 10) : 0;
};

const collator = new Intl.Collator();

function comparator(key: SortKey): (a: BookGroup, b: BookGroup) => number {
  switch (key) {
    case "title":
      return (a, b) => collator.compare(text(meta(a).title), text(meta(b).title));
    case "author":
      return (a, b) => collator.compare(text(meta(a).author), text(meta(b).author));
    case "year":
      return (a, b) => leadingYear(meta(a).year) - leadingYear(meta(b).year);
    case "missing_count":
      return (a, b) => missingCount(meta(a)) - missingCount(meta(b));
    case "date_added":
      return (a, b) => (meta(a).added_at ?? 0) - (meta(b).added_at ?? 0);
  }
}

/** The books the list shows, filtered and sorted (stable over library order). */
export function displayedBooks(groups: readonly BookGroup[], v: ListView): BookGroup[] {
  const match = makeMatcher(v.search);
  const kept = groups.filter((book) => {
    const m = meta(book);
    if (v.edited === "edited" && !(book.total_changes > 0)) return false;
    if (v.edited === "unedited" && book.total_changes > 0) return false;
    if (v.processed !== "all" && isProcessed(m) !== (v.processed === "processed")) return false;
    if (v.missing !== "all" && !lacks(m, v.missing)) return false;
    return match === null || searchedValues(book).some(match);
  });
  const compare = comparator(v.sortKey);
  const sign = v.ascending ? 1 : -1;
  return kept.sort((a, b) => sign * compare(a, b));
}

export type MenuEntry =
  | "all" | "recent" | "edited" | "unedited" | "processed" | "unprocessed"
  | { missing: MissingKind }
  | { sort: SortKey };

/** The view after choosing a menu entry: at most one filter stays active. */
export function chooseEntry(v: ListView, entry: MenuEntry): ListView {
  const cleared: ListView = { ...v, edited: "all", processed: "all", missing: "all", recent: false };
  if (entry === "all") return { ...cleared, search: "" };
  if (entry === "recent") return { ...cleared, recent: true, sortKey: "date_added", ascending: false };
  if (entry === "edited" || entry === "unedited") return { ...cleared, edited: entry };
  if (entry === "processed" || entry === "unprocessed") return { ...cleared, processed: entry };
  if ("missing" in entry) return { ...cleared, missing: entry.missing, sortKey: "missing_count", ascending: false };
  if (entry.sort === v.sortKey) return { ...v, ascending: !v.ascending };
  return { ...v, sortKey: entry.sort, ascending: entry.sort === "title" || entry.sort === "author" };
}

export interface PendingChange {
  field: string;
  old: string;
  new: string;
}

/** The pending changes of a book's files: for each field the first file's entry. */
export function pendingChanges(book: BookGroup): PendingChange[] {
  const seen = new Map<string, PendingChange>();
  for (const file of book.files) {
    for (const [field, change] of Object.entries(file.changes ?? {})) {
      if (!seen.has(field)) seen.set(field, { field, old: text(change?.old), new: text(change?.new) });
    }
  }
  return [...seen.values()];
}
