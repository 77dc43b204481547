// The enrichment menu's rules that need no page: cost estimates, which books a consolidated run
// sends, and the request record each command expects for a book.
import type { BookGroup } from "../types";

/** The metadata fields the enrichment flows read and write. */
export interface EnrichMetadata {
  title?: string | null;
  author?: string | null;
  /** The authors one entry per person, as the server lists them. */
  authors?: string[];
  subtitle?: string | null;
  narrator?: string | null;
  narrators?: string[];
  series?: string | null;
  sequence?: string | null;
  genres?: string[];
  tags?: string[];
  themes?: string[];
  tropes?: string[];
  description?: string | null;
  publisher?: string | null;
  year?: string | null;
  runtime_minutes?: number | null;
  age_rating?: string | null;
  content_rating?: string | null;
  source_path?: string | null;
}

export const md = (b: BookGroup): EnrichMetadata => b.metadata as EnrichMetadata;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const orNull = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);
const list = (v: unknown): string[] => (Array.isArray(v) ? (v as string[]) : []);

// ---- cost estimates ----

export type CostKey =
  | "metadataResolution" | "classification" | "descriptions" | "fixTitles" | "fixSubtitles" | "fixAuthors"
  | "aiTags" | "fixDescriptions" | "lookupAge" | "generateDna" | "fixYears" | "runAll";

const BASE_COSTS = {
  metadataResolution: 0.0005, classification: 0.0015, descriptions: 0.0005, fixTitles: 0.0003,
  fixSubtitles: 0.0004, fixAuthors: 0.0004, aiTags: 0.0003, fixDescriptions: 0.0006, lookupAge: 0.0001,
  generateDna: 0.0008, fixYears: 0.0001,
};

/** Estimated US dollars per book. */
export const COST_PER_BOOK: Record<CostKey, number> = {
  ...BASE_COSTS,
  runAll: BASE_COSTS.metadataResolution + BASE_COSTS.classification + BASE_COSTS.descriptions + BASE_COSTS.fixYears,
};

/**
 * The estimate shown beside a menu entry for n books: "<1¢" under half a cent, whole cents
 * (halves up) under ten cents, else dollars with two decimals. Worked in hundredths of a cent
 * so that binary fractions do not tip a half the wrong way.
 */
export function costEstimate(n: number, perBook: number): string {
  if (n <= 0) return "";
  const hundredthsOfCent = Math.round(n * perBook * 10000);
  if (hundredthsOfCent < 50) return "<1¢";
  if (hundredthsOfCent < 1000) return `~${Math.floor((hundredthsOfCent + 50) / 100)}¢`;
  return `~$${(hundredthsOfCent / 10000).toFixed(2)}`;
}

// ---- which books the consolidated runs send ----

const FILE_EXTENSION = /\.\w{2,4}$/;
const BOOK_NUMBER = /book\s*\d/i;

export function needsMetadata(b: BookGroup): boolean {
  const m = md(b);
  const title = str(m.title);
  const author = str(m.author);
  return (
    !title || !author || FILE_EXTENSION.test(title) || title.includes("_") || /[/\\]/.test(author) ||
    author.toLowerCase() === "unknown" ||
    (!str(m.series) && (BOOK_NUMBER.test(b.group_name) || /vol/i.test(b.group_name))) ||
    !str(m.subtitle)
  );
}

const PLACEHOLDER_OPENINGS = ["no description", "description not available", "n/a", "none", "unknown", "tbd"];
const HTML_TAG = /<[^>]+>/;

export function needsDescription(b: BookGroup): boolean {
  const d = md(b).description;
  if (typeof d !== "string") return true;
  const t = d.trim();
  if ([...t].length < 50) return true;
  const lower = t.toLowerCase();
  return PLACEHOLDER_OPENINGS.some((p) => lower.startsWith(p)) || HTML_TAG.test(d);
}

const AGE_TAGS = new Set(["for-kids", "for-teens", "for-ya", "not-for-kids"]);
const isAgeTag = (t: string) => {
  const l = t.toLowerCase();
  return l.startsWith("age-") || l.startsWith("rated-") || AGE_TAGS.has(l);
};

export function needsClassification(b: BookGroup): boolean {
  const m = md(b);
  const tags = list(m.tags);
  return list(m.genres).length === 0 || tags.length === 0 || !tags.some(isAgeTag) || !tags.some((t) => t.startsWith("dna:"));
}

// ---- request records ----

const firstFile = (b: BookGroup) => b.files[0];

/** The first file's folder: its path without the last "/" segment, else the metadata's source path. */
export function folderPath(b: BookGroup): string | null {
  const path = firstFile(b)?.path;
  if (path && path.includes("/")) return path.slice(0, path.lastIndexOf("/"));
  return orNull(md(b).source_path ?? undefined);
}

/** A record of Run All's gathering, as far as the page reads it. */
export interface GatheredBookData {
  id: string;
  abs_title?: string | null;
  abs_author?: string | null;
  abs_subtitle?: string | null;
  abs_series?: string | null;
  abs_sequence?: string | null;
  ol_year?: string | null;
  ol_date?: string | null;
  gb_year?: string | null;
  gb_date?: string | null;
  provider_year?: string | null;
  [key: string]: unknown;
}

export type Gathered = ReadonlyMap<string, GatheredBookData>;

export function metadataRequest(b: BookGroup, gathered?: GatheredBookData) {
  const m = md(b);
  return {
    id: b.id,
    filename: firstFile(b)?.filename ?? null,
    folder_name: b.group_name || null,
    folder_path: folderPath(b),
    current_title: str(m.title),
    current_author: str(m.author),
    current_authors: list(m.authors),
    current_subtitle: orNull(m.subtitle),
    current_series: orNull(m.series),
    current_sequence: orNull(m.sequence),
    audible_title: orNull(gathered?.abs_title),
    audible_author: orNull(gathered?.abs_author),
    audible_subtitle: orNull(gathered?.abs_subtitle),
    audible_series: orNull(gathered?.abs_series),
    audible_sequence: orNull(gathered?.abs_sequence),
  };
}

export function descriptionRequest(b: BookGroup) {
  const m = md(b);
  return { id: b.id, title: str(m.title), author: str(m.author), genres: list(m.genres), description: orNull(m.description) };
}

export function classifyRequest(b: BookGroup) {
  const m = md(b);
  return {
    id: b.id, title: str(m.title), author: str(m.author), description: null, genres: [], tags: list(m.tags),
    duration_minutes: orNull(m.runtime_minutes), narrator: orNull(m.narrator), series_name: orNull(m.series),
    series_sequence: orNull(m.sequence), year: orNull(m.year), publisher: orNull(m.publisher),
  };
}

/** The title a progress line shows: the title, else the group name. */
export const titleOrGroup = (b: BookGroup) => str(md(b).title) || b.group_name;

export function gatherRequest(b: BookGroup) {
  return { id: b.id, title: titleOrGroup(b) || "", author: str(md(b).author) };
}

export function titleRequest(b: BookGroup) {
  const m = md(b);
  return {
    filename: firstFile(b)?.filename ?? null, folder_name: b.group_name, folder_path: folderPath(b),
    current_title: str(m.title), current_author: str(m.author), current_series: orNull(m.series),
    current_sequence: orNull(m.sequence), additional_context: null, current_authors: list(m.authors),
  };
}

export function ageRequest(b: BookGroup) {
  const m = md(b);
  return {
    title: titleOrGroup(b), author: str(m.author), series: orNull(m.series), description: orNull(m.description),
    genres: list(m.genres), publisher: orNull(m.publisher),
  };
}

export const subtitleRequest = (b: BookGroup) =>
  ({ id: b.id, title: str(md(b).title), author: str(md(b).author), current_subtitle: orNull(md(b).subtitle) });

export const authorRequest = (b: BookGroup) =>
  ({ id: b.id, title: str(md(b).title), current_author: str(md(b).author), current_authors: list(md(b).authors) });

export function yearRequest(b: BookGroup, gathered?: GatheredBookData) {
  const m = md(b);
  return {
    id: b.id, title: str(m.title), author: str(m.author), current_year: orNull(m.year), series: orNull(m.series),
    description: orNull(m.description), ol_year: orNull(gathered?.ol_year), ol_date: orNull(gathered?.ol_date),
    gb_year: orNull(gathered?.gb_year), gb_date: orNull(gathered?.gb_date), provider_year: orNull(gathered?.provider_year),
  };
}

export function tagsRequest(b: BookGroup) {
  const m = md(b);
  return {
    id: b.id, title: str(m.title), author: str(m.author), genres: list(m.genres), description: orNull(m.description),
    duration_minutes: orNull(m.runtime_minutes), tags: list(m.tags),
  };
}

export const fixDescriptionRequest = (b: BookGroup) =>
  ({ id: b.id, title: str(md(b).title), author: str(md(b).author), genres: list(md(b).genres), description: orNull(md(b).description) });

export function dnaItem(b: BookGroup) {
  const m = md(b);
  return {
    id: b.id, title: str(m.title), author: str(m.author), description: orNull(m.description), genres: list(m.genres),
    tags: list(m.tags), narrator: orNull(m.narrator), duration_minutes: orNull(m.runtime_minutes),
    series_name: orNull(m.series), series_sequence: orNull(m.sequence), year: orNull(m.year),
  };
}

/** Splits a list into chunks of `size` (one chunk of everything when size is Infinity). */
export function chunksOf<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
