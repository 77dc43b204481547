// The push's plain rules: the confirmation's summary and typed check, the requests of the two
// push commands, and the run that sends imported books in one call and the others in chunks.
import type { LoadProgress } from "../progress/operationPanel";
import { bookName } from "../editor/editorRules";
import { errorMessage, isUnreachable } from "../feedback/errorWording";
import type { BookGroup } from "../types";
import { loadedAfter } from "./pushRule";
import { bookPlan, knownNames, pushedMetadata, type BookPlan, type MemberChange } from "./changedFields";

/** Books from this many on need the typed confirmation. */
export const TYPED_CONFIRM_FROM = 100;
export const CHUNK_SIZE = 50;
export const CHUNK_PAUSE_MS = 100;
/** Below this overall confidence a book is listed as low confidence. */
export const LOW_CONFIDENCE = 60;
const LOW_LISTED = 5;

export interface PushSummary {
  /** Books with something to change (the ones the push sends). */
  books: number;
  /** Selected books with nothing to change; they are not sent. */
  unchanged: number;
  /** Books (each counted once) whose title, author, narrator or genres change. */
  titles: number;
  authors: number;
  narrators: number;
  genres: number;
  covers: number;
  lowConfidence: number;
  /** The first five low-confidence books. */
  lowListed: Array<{ title: string; overall: number }>;
  /** Each book that will change, by name, with the fields it changes, their old and new values
   * and whether its cover goes up. */
  changes: Array<{ id: string; name: string; fields: string[]; values: MemberChange[]; cover: boolean }>;
}

function overallOf(b: BookGroup): number | null {
  const c = b.metadata.confidence as { overall?: unknown } | null | undefined;
  return c && typeof c.overall === "number" ? c.overall : null;
}

/** The push rule's outcome for each book of the list, with the library's known names. */
export function planOf(list: readonly BookGroup[], library: readonly BookGroup[] = list): Map<string, BookPlan> {
  const known = knownNames(library);
  return new Map(list.map((b) => [b.id, bookPlan(b, known)]));
}

/** The books of the list that have something to change, in list order. */
export const booksToPush = (list: readonly BookGroup[], library: readonly BookGroup[] = list): BookGroup[] => {
  const plans = planOf(list, library);
  return list.filter((b) => plans.get(b.id)?.pushes);
};

export function pushSummary(list: readonly BookGroup[], library: readonly BookGroup[] = list): PushSummary {
  const plans = planOf(list, library);
  const changes = list.flatMap((b) => {
    const p = plans.get(b.id) as BookPlan;
    if (!p.pushes) return [];
    return [{ id: b.id, name: bookName(b), fields: [...p.changes.map((c) => c.name), ...(p.cover ? ["cover"] : [])], values: p.changes, cover: p.cover }];
  });
  const sent = new Set(changes.map((c) => c.id));
  const books = list.filter((b) => sent.has(b.id));
  const withField = (name: string) => changes.filter((c) => c.fields.includes(name)).length;
  const low = books.filter((b) => {
    const o = overallOf(b);
    return o !== null && o < LOW_CONFIDENCE;
  });
  return {
    books: books.length,
    unchanged: list.length - books.length,
    titles: withField("title"),
    authors: withField("author"),
    narrators: withField("narrator"),
    genres: withField("genres"),
    covers: changes.filter((c) => c.cover).length,
    lowConfidence: low.length,
    lowListed: low.slice(0, LOW_LISTED).map((b) => ({ title: bookName(b), overall: overallOf(b) ?? 0 })),
    changes,
  };
}

/** The text to type for `books` books, or null when no typing is needed. */
export const confirmPhrase = (books: number) => (books >= TYPED_CONFIRM_FROM ? `push ${books}` : null);

/** Whether the push is confirmed: below the limit always, else only by the exact phrase. */
export function isConfirmed(books: number, typed: string): boolean {
  const phrase = confirmPhrase(books);
  return phrase === null || typed === phrase;
}

export interface ImportItem {
  id: string;
  metadata: BookGroup["metadata"];
  /** The user set a cover for the book: it goes up with it (once). */
  cover: boolean;
}
export interface UpdateItem {
  path: string;
  metadata: BookGroup["metadata"];
  group_id: string;
  cover: boolean;
}

/** Books without files go by server id in one call. */
export const importItems = (list: readonly BookGroup[], known: ReadonlySet<string> = new Set()): ImportItem[] =>
  list.filter((b) => b.files.length === 0).map((b) => ({ id: b.id, metadata: pushedMetadata(b, known), cover: b.coverSet === true }));

/** Books with files go by their first file's path. */
export const updateItems = (list: readonly BookGroup[], known: ReadonlySet<string> = new Set()): UpdateItem[] =>
  list.filter((b) => b.files.length > 0).map((b) => ({ path: b.files[0].path, metadata: pushedMetadata(b, known), group_id: b.id, cover: b.coverSet === true }));

export function chunks<T>(items: readonly T[], size = CHUNK_SIZE): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

// ---- answers ----

export interface ImportsAnswer {
  updated?: number;
  /** Books that already held every value: nothing was sent for them. */
  unchanged?: number;
  failed?: number;
  errors?: string[];
  /** The failed books by server id. */
  failures?: Array<{ id: string; reason: string }>;
  /** Server ids of books whose update never reached the server. */
  not_sent?: string[];
  /** Why sending stopped early: "The server at … cannot be reached", "Cancelled". */
  stopped?: string | null;
}
export interface UpdateFailure {
  path: string;
  reason: string;
  status?: number | null;
}
export interface UpdatesAnswer {
  updated?: number;
  /** Matched books that already held every value (and had no cover to send). */
  unchanged?: number;
  unmatched?: string[];
  failed?: UpdateFailure[];
  /** Paths of books whose update never reached the server. */
  not_sent?: string[];
  stopped?: string | null;
}

/** What one push did, for the console and the summary shown to the user. */
export interface PushOutcome {
  imports: {
    sent: number; updated: number; unchanged: number; failed: number; errors: string[];
    failures: Array<{ id: string; reason: string }>; notSent: string[];
  } | null;
  /** The imports call itself failed; the updates were then not sent. */
  importsError: string | null;
  updates: {
    sent: number; updated: number; unchanged: number; unmatched: string[]; failed: UpdateFailure[];
    /** Paths of the books not sent: not reached, or left out once sending stopped. */
    notSent: string[];
  } | null;
  /** Chunks (numbered from 1) whose call failed, with the error text. */
  failedChunks: Array<{ chunk: number; books: number; error: string; paths?: string[] }>;
  /** Why sending stopped before every book was sent, or null. */
  stopped: string | null;
}

export interface PushDeps {
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
  wait(ms: number): Promise<void>;
  /** Around the imports call (the load/push panel shows it). */
  importsStarted?(count: number): void;
  importsSettled?(): void;
  /** After each chunk, with the books sent so far and in all. */
  chunkDone?(sent: number, total: number): void;
  /** True once the user stopped the push: no further chunk is sent. */
  cancelled?(): boolean;
}

/**
 * Sends the books without files in one `push_abs_imports` call, then (unless that call failed)
 * the `updates` items in chunks, one `push_abs_updates` call each, pausing after every chunk that
 * succeeded and is not the last. A failed chunk is logged and the next one follows at once.
 */
export async function runPush(
  imports: readonly ImportItem[],
  /** The update items, or a function giving them once the imports are over (from the library as it is then). */
  updatesOf: readonly UpdateItem[] | (() => readonly UpdateItem[]),
  deps: PushDeps,
): Promise<PushOutcome> {
  const outcome: PushOutcome = { imports: null, importsError: null, updates: null, failedChunks: [], stopped: null };
  if (imports.length > 0) {
    deps.importsStarted?.(imports.length);
    try {
      const a = ((await deps.call("push_abs_imports", { request: { items: imports } })) ?? {}) as ImportsAnswer;
      outcome.imports = {
        sent: imports.length, updated: a.updated ?? 0, unchanged: a.unchanged ?? 0, failed: a.failed ?? 0, errors: a.errors ?? [],
        failures: a.failures ?? [], notSent: a.not_sent ?? [],
      };
      outcome.stopped = a.stopped ?? null;
      logImportErrors(outcome.imports.errors);
    } catch (error) {
      console.error("ABS push failed:", error);
      console.error("Push failed:", error);
      outcome.importsError = String(error);
      return outcome;
    } finally {
      deps.importsSettled?.();
    }
  }
  const updates = typeof updatesOf === "function" ? updatesOf() : updatesOf;
  if (updates.length === 0) return outcome;
  const totals = {
    sent: updates.length, updated: 0, unchanged: 0, unmatched: [] as string[], failed: [] as UpdateFailure[], notSent: [] as string[],
  };
  outcome.updates = totals;
  const parts = chunks(updates);
  let sent = 0;
  for (let i = 0; i < parts.length; i++) {
    // Once sending stopped (server out of reach, or the user's Stop) the other chunks stay here.
    if (outcome.stopped === null && deps.cancelled?.()) outcome.stopped = "Cancelled";
    if (outcome.stopped !== null) {
      totals.notSent.push(...parts[i].map((u) => u.path));
      continue;
    }
    let ok = false;
    try {
      const a = ((await deps.call("push_abs_updates", { request: { items: parts[i] } })) ?? {}) as UpdatesAnswer;
      totals.updated += a.updated ?? 0;
      totals.unchanged += a.unchanged ?? 0;
      totals.unmatched.push(...(a.unmatched ?? []));
      totals.failed.push(...(a.failed ?? []));
      totals.notSent.push(...(a.not_sent ?? []));
      if (a.stopped) outcome.stopped = a.stopped;
      ok = true;
    } catch (error) {
      console.error(`❌ Chunk ${i + 1} failed:`, error);
      const text = String(error);
      if (isUnreachable(text)) {
        // The server could not be reached for the chunk at all (its listing, say): nothing more is sent.
        outcome.stopped = errorMessage(text).replace(/ — .*$/, "");
        totals.notSent.push(...parts[i].map((u) => u.path));
      } else {
        outcome.failedChunks.push({ chunk: i + 1, books: parts[i].length, error: text, paths: parts[i].map((u) => u.path) });
      }
    }
    sent += parts[i].length;
    deps.chunkDone?.(sent, updates.length);
    if (ok && outcome.stopped === null && !deps.cancelled?.() && i < parts.length - 1) await deps.wait(CHUNK_PAUSE_MS);
  }
  console.log(`Push finished: ${totals.updated} updated, ${totals.unchanged} unchanged, ${totals.unmatched.length} unmatched, ${totals.failed.length} failed`,
    totals);
  return outcome;
}

/** The imports' errors on the console: a count per kind (the text before the first ":") and ten samples. */
function logImportErrors(errors: readonly string[]) {
  if (errors.length === 0) return;
  const kinds = new Map<string, number>();
  for (const e of errors) {
    const kind = e.includes(":") ? e.slice(0, e.indexOf(":")) : e;
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  console.error(`Push errors (${errors.length}):`, Object.fromEntries(kinds), errors.slice(0, 10));
}

// ---- after a push ----

/** The ids of the pushed books the server took (or had nothing to change for): not in a failed
 * call, not failed, not unmatched, not left unsent once sending stopped. */
export function settledIds(outcome: PushOutcome, imports: readonly ImportItem[], updates: readonly UpdateItem[]): Set<string> {
  const out = new Set<string>();
  if (outcome.imports) {
    const bad = new Set([...outcome.imports.failures.map((f) => f.id), ...outcome.imports.notSent]);
    for (const i of imports) if (!bad.has(i.id)) out.add(i.id);
  }
  if (outcome.updates) {
    const bad = new Set([...outcome.updates.unmatched, ...outcome.updates.failed.map((f) => f.path), ...outcome.updates.notSent]);
    const parts = chunks(updates);
    for (const c of outcome.failedChunks) for (const u of parts[c.chunk - 1] ?? []) bad.add(u.path);
    for (const u of updates) if (!bad.has(u.path)) out.add(u.group_id);
  }
  return out;
}

/** The library once a push went through for the `settled` books: each takes the values the push
 * sent as its metadata and what the server then holds as its baseline; its change marks and its
 * set cover are cleared, so a second push without edits has nothing to send. */
export function withPushBaseline(library: readonly BookGroup[], plans: ReadonlyMap<string, BookPlan>, settled: ReadonlySet<string>): BookGroup[] {
  return library.map((b) => {
    const plan = plans.get(b.id);
    if (!plan || !settled.has(b.id)) return b;
    const next: BookGroup = { ...b, metadata: plan.sent, loaded: loadedAfter(b.loaded ?? plan.sent, plan.after) };
    delete next.coverSet;
    delete next.changedFields;
    return next;
  });
}

// ---- the summary shown after a push ----

export interface ResultSummary {
  /** "success" when nothing failed, else "error". */
  kind: "success" | "error";
  title: string;
  message: string;
}

/**
 * One line for the user: how many books the server updated, how many already held every value
 * (nothing was sent for them), and which failed and why (titles looked up from the pushed books
 * by path; at most five named).
 */
export function resultSummary(outcome: PushOutcome, pushed: readonly BookGroup[]): ResultSummary {
  const titleByPath = new Map(pushed.filter((b) => b.files.length > 0).map((b) => [b.files[0].path, String(b.metadata.title ?? b.id)]));
  const updated = (outcome.imports?.updated ?? 0) + (outcome.updates?.updated ?? 0);
  const unchanged = (outcome.imports?.unchanged ?? 0) + (outcome.updates?.unchanged ?? 0);
  const failedNames = (outcome.updates?.failed ?? []).map((f) => `${titleByPath.get(f.path) ?? f.path} (${f.reason})`);
  const failed = failedNames.length + (outcome.imports?.failed ?? 0) + outcome.failedChunks.reduce((n, c) => n + c.books, 0);
  const unmatched = outcome.updates?.unmatched.length ?? 0;
  if (outcome.importsError !== null) {
    return { kind: "error", title: "Push failed", message: `${errorMessage(outcome.importsError)} No book with files was sent.` };
  }
  const parts = [`${updated} updated`];
  if (unchanged > 0) parts.push(`${unchanged} unchanged`);
  if (failed > 0) parts.push(`${failed} failed`);
  if (unmatched > 0) parts.push(`${unmatched} not found on the server`);
  const details: string[] = [];
  if (failedNames.length > 0) {
    details.push(`Failed: ${failedNames.slice(0, 5).join("; ")}${failedNames.length > 5 ? `; and ${failedNames.length - 5} more` : ""}.`);
  }
  for (const c of outcome.failedChunks) details.push(`Chunk ${c.chunk} (${c.books} books) failed: ${errorMessage(c.error).replace(/\.$/, "")}.`);
  const errors = outcome.imports?.errors ?? [];
  if (errors.length > 0) details.push(`Failed: ${errors.slice(0, 5).join("; ")}${errors.length > 5 ? `; and ${errors.length - 5} more` : ""}.`);
  const bad = failed > 0 || unmatched > 0;
  return {
    kind: bad ? "error" : "success",
    title: bad ? "Push finished with failures" : "Push complete",
    message: [parts.join(", ") + ".", ...details].join(" "),
  };
}

// ---- progress of the imports call ----

export interface PushProgressPayload {
  phase?: string;
  message?: string;
  current?: number;
  total?: number;
}

/** The load/push progress after one "push_progress" payload. */
export function applyPushProgress(p: LoadProgress, payload: PushProgressPayload): LoadProgress {
  return {
    ...p,
    current: payload.current ? payload.current : p.current,
    total: payload.total ? payload.total : p.total,
    currentFile: payload.message ? payload.message : `Push: ${payload.phase ?? ""}...`,
  };
}
