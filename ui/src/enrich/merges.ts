// How each enrichment answer changes a book of the in-memory library. Every merge takes the book
// as it stands in the current library and returns the new book (or the same object when nothing
// changes), so concurrent flows never overwrite each other's values.
import type { BookGroup, ChangeKey } from "../types";
import { withSeries } from "../library/seriesList";
import { md, type EnrichMetadata } from "./rules";

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.length > 0;
const list = (v: unknown): string[] => (Array.isArray(v) ? (v as string[]) : []);

/** The book with new metadata values, `changes` added to its count and `marks` to its changed fields. */
export function withChanges(b: BookGroup, values: Partial<EnrichMetadata>, changes: number, marks: ChangeKey[] = []): BookGroup {
  const changed = b.changedFields ?? [];
  const added = marks.filter((k, i) => !changed.includes(k) && marks.indexOf(k) === i);
  return {
    ...b,
    metadata: { ...b.metadata, ...values },
    total_changes: (b.total_changes ?? 0) + changes,
    ...(added.length || b.changedFields ? { changedFields: [...changed, ...added] } : {}),
  };
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/**
 * The authors a run's answer leaves the book (the back end decides: the book's own list while the
 * answer names one of them, else the people it names), set with their text and marked only when
 * they differ from the book's. Nothing when the answer gives no list.
 */
function putAuthors(b: BookGroup, authors: unknown, values: Partial<EnrichMetadata>, marks: ChangeKey[]): void {
  const next = list(authors).filter(nonEmpty);
  if (!next.length) return;
  const m = md(b);
  const own = list(m.authors);
  const text = next.join(", ");
  if (own.length ? sameList(own, next) : text === m.author) return;
  values.author = text;
  values.authors = next;
  marks.push("author");
}

/**
 * A run's tags over the book's tags: the run's tags, then every tag of the book the run does not
 * replace, in their order. `replaced` is what the back end judged not to be the user's own among
 * the tags it was sent, so the user's tags and any tag added since the run was asked stay. Null
 * when the run decided no tag (the book keeps its tags) or nothing would change.
 */
export function runTags(current: readonly string[], decided: readonly string[], replaced: unknown): string[] | null {
  const run = [...new Set(decided.filter(nonEmpty))];
  if (!run.length) return null;
  const gone = new Set([...list(replaced), ...run]);
  const next = [...run, ...current.filter((t) => !gone.has(t))];
  return sameList(next, current) ? null : next;
}

/** Applies `merge` to each book of `library` that has an entry in `byId`. */
export function mergeById<R>(library: BookGroup[], byId: ReadonlyMap<string, R>, merge: (b: BookGroup, r: R) => BookGroup): BookGroup[] {
  if (byId.size === 0) return library;
  return library.map((b) => (byId.has(b.id) ? merge(b, byId.get(b.id) as R) : b));
}

/** The results of a consolidated run that may be merged: one per id, none with an error. */
export function usableResults<R extends { id: string; error?: string | null }>(results: unknown): Map<string, R> {
  const out = new Map<string, R>();
  for (const r of list(results) as unknown as R[]) {
    if (r && typeof r.id === "string" && !nonEmpty(r.error)) out.set(r.id, r);
  }
  return out;
}

// ---- consolidated runs ----

export interface MetadataResult {
  id: string;
  title?: string;
  author?: string;
  authors?: string[];
  subtitle?: string | null;
  narrator?: string | null;
  series?: string | null;
  sequence?: string | null;
  changed?: boolean;
  error?: string | null;
}

export function mergeMetadata(b: BookGroup, r: MetadataResult): BookGroup {
  if (!r.changed) return b;
  const m = md(b);
  const values: Partial<EnrichMetadata> = {};
  const marks: ChangeKey[] = [];
  for (const key of ["title", "subtitle", "narrator"] as const) {
    const v = r[key];
    if (nonEmpty(v) && v !== m[key]) {
      values[key] = v;
      marks.push(key);
    }
  }
  putAuthors(b, r.authors, values, marks);
  if ("series" in r || "sequence" in r) {
    // The series list changes with the series and the position: the push sends the list.
    const series = "series" in r ? r.series ?? null : (m.series ?? null);
    const sequence = "sequence" in r ? r.sequence ?? null : (m.sequence ?? null);
    const seriesChanged = series !== (m.series ?? null);
    const sequenceChanged = sequence !== (m.sequence ?? null);
    if (seriesChanged) marks.push("series");
    if (sequenceChanged) marks.push("sequence");
    if (seriesChanged || sequenceChanged) {
      const next = withSeries(b.metadata, series, sequence, "metadata_resolution");
      Object.assign(values, { series, sequence, all_series: next.all_series });
    }
  }
  return marks.length ? withChanges(b, values, 1, marks) : b;
}

// A narrator credit: the verb, "by", then words of a letter and more letters, apostrophes or hyphens.
const CREDIT = /(?:read|narrated|voiced|performed)\s+by\s+(\p{L}[\p{L}'-]+(?:\s+\p{L}[\p{L}'-]+)*)/iu;

/** The first credited narrator in a text, or null. */
export function creditedNarrator(text: string): string | null {
  return CREDIT.exec(text)?.[1] ?? null;
}

export interface DescriptionResult {
  id: string;
  description?: string;
  changed?: boolean;
  error?: string | null;
}

export function mergeDescription(b: BookGroup, r: DescriptionResult): BookGroup {
  if (!r.changed) return b;
  const description = r.description ?? "";
  const values: Partial<EnrichMetadata> = { description };
  const marks: ChangeKey[] = ["description"];
  const credit = nonEmpty(md(b).narrator) ? null : creditedNarrator(description);
  if (credit) {
    values.narrator = credit;
    marks.push("narrator");
  }
  return withChanges(b, values, 1, marks);
}

export interface ClassifyResult {
  id: string;
  genres?: string[];
  tags?: string[];
  dna_tags?: string[];
  age_tags?: string[];
  /** The sent tags that the run's tags take the place of (all but the user's own). */
  replaced_tags?: string[];
  age_category?: string;
  themes?: string[];
  tropes?: string[];
  description?: string | null;
  description_changed?: boolean;
  error?: string | null;
}

/**
 * A classification result. Its vocabulary, "dna:" and age tags replace those kinds of the book's
 * tags; the user's own tags stay after them (runTags). A forced run replaces genres, themes and
 * tropes and the change marks as a whole: it starts from the book with those emptied, but only
 * once the result is here, so a book whose classification fails keeps what it had.
 */
export function mergeClassification(b: BookGroup, r: ClassifyResult, forced: boolean): BookGroup {
  const base: BookGroup = forced
    ? { ...b, metadata: { ...b.metadata, genres: [], themes: [], tropes: [] }, changedFields: [] }
    : b;
  const genres = list(r.genres);
  const tags = runTags(list(md(b).tags), [...list(r.tags), ...list(r.dna_tags), ...list(r.age_tags)], r.replaced_tags);
  const themes = list(r.themes);
  const tropes = list(r.tropes);
  const values: Partial<EnrichMetadata> = {};
  const marks: ChangeKey[] = [];
  if (genres.length) {
    values.genres = genres;
    marks.push("genres");
  }
  if (tags) {
    values.tags = tags;
    marks.push("tags");
  }
  if (themes.length) {
    values.themes = themes;
    marks.push("themes");
  }
  if (tropes.length) {
    values.tropes = tropes;
    marks.push("tropes");
  }
  if (nonEmpty(r.description) && r.description_changed) {
    values.description = r.description;
    marks.push("description");
  }
  if (nonEmpty(r.age_category) && r.age_category !== "Unknown") marks.push("age");
  if (list(r.dna_tags).length) marks.push("dna");
  return withChanges(base, values, 1, marks);
}

// ---- individual operations ----

export interface TitleAnswer {
  success?: boolean;
  /** The book's authors after the answer, as the back end decided them. */
  authors?: string[] | null;
  result?: { title?: string; author?: string; subtitle?: string | null; confidence?: number;
    suggested_title?: string | null; suggested_author?: string | null } | null;
}

/**
 * A title answer: the new book (the same one when the answer changes nothing), or null when it
 * counts as failed. The authors are the back end's list (see putAuthors).
 */
export function mergeTitle(b: BookGroup, answer: TitleAnswer | null | undefined): BookGroup | null {
  const r = answer?.success ? answer.result : null;
  if (!r) return null;
  const m = md(b);
  const unsure = (r.confidence ?? 0) < 50;
  const title = unsure && nonEmpty(r.suggested_title) ? r.suggested_title : r.title;
  const values: Partial<EnrichMetadata> = {};
  const marks: ChangeKey[] = [];
  if (nonEmpty(title) && title !== m.title) {
    values.title = title;
    marks.push("title");
  }
  putAuthors(b, answer?.authors, values, marks);
  if (nonEmpty(r.subtitle) && r.subtitle !== m.subtitle) {
    values.subtitle = r.subtitle;
    marks.push("subtitle");
  }
  return marks.length ? withChanges(b, values, 1, marks) : b;
}

export interface FixResult {
  id: string;
  fixed?: boolean;
  subtitle?: string | null;
  author?: string | null;
  authors?: string[];
  year?: string | null;
  pub_tag?: string | null;
  new_description?: string | null;
  extracted_narrator?: string | null;
}

export function mergeSubtitle(b: BookGroup, r: FixResult): BookGroup {
  return r.fixed && nonEmpty(r.subtitle) ? withChanges(b, { subtitle: r.subtitle }, 1) : b;
}

/** A Fix Authors answer: the back end's list of people (see putAuthors), when it fixed the book. */
export function mergeAuthor(b: BookGroup, r: FixResult): BookGroup {
  if (!r.fixed) return b;
  const values: Partial<EnrichMetadata> = {};
  const marks: ChangeKey[] = [];
  putAuthors(b, r.authors, values, marks);
  return marks.length ? withChanges(b, values, 1, marks) : b;
}

export function mergeYear(b: BookGroup, r: FixResult): BookGroup {
  if (!nonEmpty(r.year)) return b;
  const values: Partial<EnrichMetadata> = {};
  if (nonEmpty(r.pub_tag)) values.tags = [...list(md(b).tags).filter((t) => !t.startsWith("pub-")), r.pub_tag];
  if (!r.fixed) return values.tags ? withChanges(b, values, 0) : b;
  values.year = r.year;
  return withChanges(b, values, 1, values.tags ? ["year", "tags"] : ["year"]);
}

export function mergeFixedDescription(b: BookGroup, r: FixResult): BookGroup {
  const values: Partial<EnrichMetadata> = {};
  let changes = 0;
  if (r.fixed && nonEmpty(r.new_description)) {
    values.description = r.new_description;
    changes++;
  }
  if (nonEmpty(r.extracted_narrator)) {
    values.narrator = r.extracted_narrator;
    values.narrators = r.extracted_narrator.split(";").map((s) => s.trim()).filter(Boolean);
    changes++;
  }
  return changes ? withChanges(b, values, changes) : b;
}

export interface AgeAnswer {
  success?: boolean;
  age_category?: string | null;
  content_rating?: string | null;
  age_tags?: string[];
}

const YOUTH_GENRES = new Set(["Teen 13-17", "Young Adult", "Middle Grade"]);

/** A Lookup Age answer: the new book, or null when it counts as failed. */
export function mergeAge(b: BookGroup, a: AgeAnswer | null | undefined): BookGroup | null {
  if (!a?.success || !nonEmpty(a.age_category)) return null;
  const category = a.age_category;
  const values: Partial<EnrichMetadata> = { age_rating: category, content_rating: a.content_rating ?? null };
  if (category !== "Adult") {
    const genres = list(md(b).genres).filter((g) => !g.startsWith("Children's") && !YOUTH_GENRES.has(g));
    if (!genres.includes(category)) genres.splice(Math.min(1, genres.length), 0, category);
    values.genres = genres;
  }
  return withChanges(b, values, 1);
}

/**
 * The tag phase of AI Tags: the suggested tags replace the book's vocabulary tags; its "dna:" tags
 * and the user's own tags stay after them (the back end leaves those out of `replaced_tags`).
 */
export function mergeSuggestedTags(b: BookGroup, r: { suggested_tags?: string[]; replaced_tags?: string[] }): BookGroup {
  const tags = runTags(list(md(b).tags), list(r.suggested_tags), r.replaced_tags);
  return tags ? withChanges(b, { tags }, 1, ["tags"]) : b;
}

/** The age phase of AI Tags: new age tags are appended; the ratings are set; nothing is counted. */
export function mergeAgeTags(b: BookGroup, a: AgeAnswer | null | undefined): BookGroup {
  if (!a?.success || !list(a.age_tags).length) return b;
  const tags = list(md(b).tags);
  const added = list(a.age_tags).filter((t, i, all) => !tags.includes(t) && all.indexOf(t) === i);
  return withChanges(b, { tags: [...tags, ...added], age_rating: a.age_category ?? null, content_rating: a.content_rating ?? null }, 0);
}

/**
 * A DNA answer: its "dna:" tags take the place of the book's, after the book's other tags, which
 * stay in their order. A profile without tags leaves the book's tags as they are.
 */
export function mergeDna(b: BookGroup, r: { success?: boolean; dna_tags?: string[] }): BookGroup {
  const dna = list(r.dna_tags);
  if (!r.success || !dna.length) return b;
  const current = list(md(b).tags);
  const tags = [...current.filter((t) => !t.startsWith("dna:") && !dna.includes(t)), ...dna];
  return sameList(tags, current) ? b : withChanges(b, { tags }, 1, ["dna"]);
}
