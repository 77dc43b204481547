// The book editor's plain rules: how each field's text goes into the working copy, how the three
// model answers change the copy, and how saving rebuilds the pending changes of the book's files.
import { folderOf } from "../detail/detailRules";
import { errorMessage, fallbackReason } from "../feedback/errorWording";
import { seriesListAfter, type SeriesEntry } from "../library/seriesList";
import type { AudioFile, BookGroup, BookMetadata, ChangeKey, MetadataChange } from "../types";

/** A field of the editor form and how its text is stored in the working copy. */
export type FieldKind = "text" | "optional" | "genres" | "integer";

export const TEXT_FIELDS: Readonly<Record<string, FieldKind>> = {
  title: "text",
  author: "text",
  subtitle: "optional",
  narrator: "optional",
  series: "optional",
  sequence: "optional",
  genres: "genres",
  publisher: "optional",
  year: "optional",
  description: "optional",
  isbn: "optional",
  asin: "optional",
  language: "optional",
  runtime_minutes: "integer",
  age_rating: "optional",
  content_rating: "optional",
};

/** The genres field's text split at ",", each part trimmed, empty parts dropped (not cut to three). */
export function splitGenres(text: string): string[] {
  return text.split(",").map((g) => g.trim()).filter((g) => g.length > 0);
}

/** The value a field's text stores in the copy. */
export function storedValue(kind: FieldKind, text: string): unknown {
  switch (kind) {
    case "text":
      return text;
    case "optional":
      return text === "" ? null : text;
    case "genres":
      return splitGenres(text);
    case "integer": {
      if (text.trim() === "") return null;
      const n = Number.parseInt(text, 10);
      return Number.isFinite(n) ? n : null;
    }
  }
}

/** The copy with one field set from its text. */
export function setField(copy: BookMetadata, field: string, text: string): BookMetadata {
  const kind = TEXT_FIELDS[field];
  if (!kind) return copy;
  return { ...copy, [field]: storedValue(kind, text) };
}

/** The copy with the abridged box ticked (true) or not (null). */
export function setAbridged(copy: BookMetadata, ticked: boolean): BookMetadata {
  return { ...copy, abridged: ticked ? true : null };
}

const text = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** What a field shows for the copy's value. */
export function shownText(copy: BookMetadata, field: string): string {
  return field === "genres" ? list(copy.genres).join(", ") : text(copy[field]);
}

/** The book's folder: the first file's folder, else the metadata's `source_path`, else empty. */
export function bookFolder(book: BookGroup): string {
  const first = book.files[0]?.path;
  if (first) return folderOf(first);
  return text(book.metadata.source_path);
}

/** How a book is named where its title is needed: its title, else its folder or file path, else its group name. */
export function bookName(book: BookGroup): string {
  const title = typeof book.metadata.title === "string" ? book.metadata.title.trim() : "";
  if (title) return title;
  return bookFolder(book) || book.files[0]?.path || book.group_name || book.id;
}

// ---- the three model buttons ----

/** The envelope of the single-book resolvers. */
export interface ResolverAnswer {
  success?: boolean;
  result?: Record<string, unknown> | null;
  error?: string | null;
}

export interface AgeAnswer {
  success?: boolean;
  age_category?: string | null;
  content_rating?: string | null;
  reasoning?: string | null;
  error?: string | null;
}

export interface ButtonOutcome {
  copy: BookMetadata;
  message: string;
}

export const titleRequest = (copy: BookMetadata, groupName: string, folder: string) => ({
  filename: null,
  folder_name: groupName,
  folder_path: folder,
  current_title: copy.title ?? null,
  current_author: copy.author ?? null,
  current_series: (copy.series as string | null | undefined) ?? null,
  current_sequence: (copy.sequence as string | null | undefined) ?? null,
  additional_context: null,
});

export const seriesRequest = (copy: BookMetadata) => ({
  title: text(copy.title),
  author: text(copy.author),
  current_series: (copy.series as string | null | undefined) ?? null,
  current_sequence: (copy.sequence as string | null | undefined) ?? null,
});

export const ageRequest = (copy: BookMetadata) => ({
  title: text(copy.title),
  author: text(copy.author),
  series: (copy.series as string | null | undefined) ?? null,
  description: (copy.description as string | null | undefined) ?? null,
  genres: list(copy.genres),
  publisher: (copy.publisher as string | null | undefined) ?? null,
});

/** Takes the answer's non-empty values for `keys` into the copy; else the answer's error as the message. */
function takeResult(copy: BookMetadata, answer: ResolverAnswer | null, keys: readonly string[]): ButtonOutcome {
  if (answer?.success === true && answer.result) {
    const next: BookMetadata = { ...copy };
    for (const k of keys) if (nonEmpty(answer.result[k])) next[k] = answer.result[k];
    return { copy: next, message: "" };
  }
  return { copy, message: answer?.error ?? "" };
}

export const applyTitleAnswer = (copy: BookMetadata, answer: ResolverAnswer | null) =>
  takeResult(copy, answer, ["title", "author", "subtitle"]);

export const applySeriesAnswer = (copy: BookMetadata, answer: ResolverAnswer | null) =>
  takeResult(copy, answer, ["series", "sequence"]);

const AGE_GENRES = new Set(["Teen 13-17", "Young Adult", "Middle Grade"]);

export function applyAgeAnswer(copy: BookMetadata, answer: AgeAnswer | null): ButtonOutcome {
  if (answer?.success !== true) return { copy, message: answer?.error ?? "" };
  const category = answer.age_category ?? "";
  const next: BookMetadata = { ...copy };
  if (category !== "" && category !== "Adult") {
    const kept = list(copy.genres).filter((g) => !g.startsWith("Children's") && !AGE_GENRES.has(g));
    if (!kept.includes(category)) kept.splice(Math.min(1, kept.length), 0, category);
    next.genres = kept;
  }
  next.age_rating = answer.age_category ?? null;
  next.content_rating = answer.content_rating ?? null;
  const message = nonEmpty(answer.reasoning) ? `✓ ${category}: ${answer.reasoning}` : "";
  return { copy: next, message };
}

/** The field names the editor shows, for the button's message. */
const FIELD_WORDS: Record<string, string> = {
  title: "title", author: "author", subtitle: "subtitle", series: "series", sequence: "book number",
  age_rating: "age rating", content_rating: "content rating", genres: "genres",
};

/**
 * What a model button tells the user once its answer is in, in words: why it fell back to the
 * folder name (the resolver's notes), why it failed, or what it changed (or that nothing changed).
 */
export function buttonMessage(before: BookMetadata, out: ButtonOutcome, notes: unknown, succeeded: boolean): string {
  const folder = " The values come from the folder name.";
  const n = typeof notes === "string" ? notes : "";
  const why = fallbackReason(n);
  if (why !== null) return `${errorMessage(why)}${folder}`;
  if (/^GPT timeout, using /.test(n)) return `The model did not answer in time.${folder}`;
  if (/^GPT parse failed, using /.test(n)) return `The model's answer could not be read.${folder}`;
  if (!succeeded) return out.message ? errorMessage(out.message) : "The lookup found nothing for this book.";
  if (out.message.startsWith("✓")) return out.message;
  const changed = Object.keys(FIELD_WORDS).filter((k) => JSON.stringify(out.copy[k] ?? null) !== JSON.stringify(before[k] ?? null));
  if (changed.length === 0) return "✓ Nothing to change: the values already match.";
  const words = changed.map((k) => FIELD_WORDS[k]);
  const list = words.length === 1 ? words[0] : `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`;
  return `✓ Updated the ${list}.`;
}

// ---- save ----

/** A file's new change map for the edited copy; the old side of a key is its existing change's. */
export function fileChanges(file: AudioFile, copy: BookMetadata): Record<string, MetadataChange> {
  const old = (key: string) => file.changes?.[key]?.old ?? "";
  const out: Record<string, MetadataChange> = {};
  const differing = (key: string, value: string) => {
    if (value !== old(key)) out[key] = { old: old(key), new: value };
  };
  differing("title", text(copy.title));
  differing("author", text(copy.author));
  if (nonEmpty(copy.narrator)) differing("narrator", `Narrated by ${copy.narrator}`);
  const genres = list(copy.genres);
  if (genres.length > 0) differing("genre", genres.join(", "));
  for (const key of ["series", "sequence", "publisher", "description"]) {
    const v = text(copy[key]);
    if (v !== "") out[key] = { old: "", new: v };
  }
  const year = text(copy.year);
  if (year !== "") out.year = { old: old("year"), new: year };
  return out;
}

/** The copy's series list after the series or book number was edited (entered by hand). */
export const syncedSeries = (original: BookMetadata, copy: BookMetadata): SeriesEntry[] | undefined =>
  seriesListAfter({ ...original, all_series: copy.all_series }, (copy.series as string | null | undefined) ?? null,
    (copy.sequence as string | null | undefined) ?? null, "manual");

/** Editor fields whose change the list and the detail panel mark, with their mark's key. */
const MARKED: ReadonlyArray<[string, ChangeKey]> = [
  ["title", "title"], ["author", "author"], ["subtitle", "subtitle"], ["series", "series"], ["sequence", "sequence"],
  ["narrator", "narrator"], ["genres", "genres"], ["description", "description"], ["year", "year"], ["isbn", "isbn"],
  ["asin", "asin"], ["age_rating", "age"],
];

const same = (a: unknown, b: unknown) => {
  const norm = (v: unknown) => (v === undefined || (Array.isArray(v) && v.length === 0) ? null : v);
  return JSON.stringify(norm(a)) === JSON.stringify(norm(b));
};

/** The book's marks with the keys of the values the edit changed added (no repeats, first marking first). */
export function editedMarks(book: BookGroup, copy: BookMetadata): ChangeKey[] | undefined {
  const marks = [...(book.changedFields ?? [])];
  for (const [field, key] of MARKED) {
    if (!same(book.metadata[field], copy[field]) && !marks.includes(key)) marks.push(key);
  }
  return marks.length > 0 || book.changedFields ? marks : undefined;
}

/**
 * The book after "Save Changes": the copy as its metadata, each file's changes rebuilt, and the
 * edited values marked as changed (a book loaded from the server has no files, so without the
 * marks nothing would show that it was edited).
 */
export function savedBook(book: BookGroup, copy: BookMetadata): BookGroup {
  const files = book.files.map((f) => {
    const changes = fileChanges(f, copy);
    return { ...f, changes, status: Object.keys(changes).length > 0 ? "changed" : "unchanged" };
  });
  const allSeries = syncedSeries(book.metadata, copy);
  return {
    ...book,
    metadata: allSeries === undefined ? copy : { ...copy, all_series: allSeries },
    files,
    changedFields: editedMarks(book, copy),
    total_changes: files.filter((f) => Object.keys(f.changes).length > 0).length,
  };
}

/** The library with the edited book (by id) saved; other books untouched. */
export function saveInto(library: BookGroup[], id: string, copy: BookMetadata): BookGroup[] {
  return library.map((b) => (b.id === id ? savedBook(b, copy) : b));
}

/** Whether the working copy differs from the book's metadata (so closing would lose edits). */
export function hasEdits(original: BookMetadata, copy: BookMetadata): boolean {
  const keys = new Set([...Object.keys(original), ...Object.keys(copy)]);
  for (const k of keys) if (!same(original[k], copy[k])) return true;
  return false;
}
