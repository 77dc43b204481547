// The enrichment flows of the Library page: the three consolidated runs, Run All and the eight
// individual operations. Each flow takes the selected books as they stood when it started and the
// page's services (FlowContext); it reports progress through the context, merges every answer
// into the library current at that moment, and ends with its flag cleared.
import { errorMessage, fallbackReason, runFailureMessage } from "../feedback/errorWording";
import { runToast } from "../toast/runToast";
import { invoke as ipcInvoke, listen as ipcListen } from "../ipc";
import type { BatchProgress, BatchType } from "../progress/batchCard";
import type { OperationProgress } from "../progress/operationPanel";
import type { ToastApi } from "../toast/ToastContext";
import type { BookGroup, Config } from "../types";
import type { ItemOperation } from "../library/libraryProgress";
import {
  mergeAge, mergeAgeTags, mergeAuthor, mergeById, mergeClassification, mergeDescription, mergeDna,
  mergeFixedDescription, mergeMetadata, mergeSubtitle, mergeSuggestedTags, mergeTitle, mergeYear, usableResults,
  type AgeAnswer, type ClassifyResult, type DescriptionResult, type FixResult, type MetadataResult, type TitleAnswer,
} from "./merges";
import {
  ageRequest, authorRequest, chunksOf, classifyRequest, descriptionRequest, dnaItem, fixDescriptionRequest, gatherRequest,
  md, metadataRequest, needsClassification, needsDescription, needsMetadata, subtitleRequest, tagsRequest, titleOrGroup,
  titleRequest, yearRequest, type GatheredBookData,
} from "./rules";

export type FlowKey =
  | "metadata" | "classify" | "description" | "runAll"
  | "titles" | "subtitles" | "authors" | "years" | "tags" | "descriptions" | "age" | "dna";

export const FLOW_KEYS: readonly FlowKey[] = [
  "metadata", "classify", "description", "runAll", "titles", "subtitles", "authors", "years", "tags", "descriptions", "age", "dna",
];

/** How long finished displays stay, and the pauses of Run All. */
export const HOLD_MS = { operation: 1500, classification: 1500, runAll: 2000, afterGather: 300, betweenSteps: 500 };

export interface FlowContext {
  config: Config | undefined;
  force: boolean;
  toast: Pick<ToastApi, "success" | "error" | "warning">;
  invoke<T>(name: string, args: Record<string, unknown>): Promise<T>;
  listen<P>(event: string, handler: (payload: P) => void): Promise<() => void>;
  /** Applies an update to the library current at that moment. */
  update(fn: (library: BookGroup[]) => BookGroup[]): void;
  setFlag(key: FlowKey, on: boolean): void;
  setOperation(type: ItemOperation, fn: ((p: OperationProgress) => OperationProgress) | null): void;
  setCard(type: BatchType, fn: ((p: BatchProgress) => BatchProgress) | null): void;
  /** Run All's gathered records while it runs; absent otherwise. */
  gathered: { current: ReadonlyMap<string, GatheredBookData> | undefined };
  wait(ms: number): Promise<void>;
}

export const defaultServices = {
  invoke: <T>(name: string, args: Record<string, unknown>) => ipcInvoke<T>(name, args),
  listen: <P>(event: string, handler: (payload: P) => void) => ipcListen<P>(event, handler),
  wait: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
};

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The error texts of an answer's per-book results (results without an error are left out). */
export function resultErrors(results: unknown): string[] {
  return list<{ error?: unknown } | null>(results)
    .map((r) => (r && typeof r.error === "string" ? r.error.trim() : ""))
    .filter((e) => e !== "");
}

/**
 * Tells the user once why books of a run failed (nothing when none did), with the failures of
 * its second pass (`after`: the pass's name and its texts) where it has one; the toast replaces
 * the run's earlier failure toast.
 */
function reportFailures(ctx: FlowContext, run: FlowKey, label: string, errors: readonly string[], total: number,
  after?: { label: string; errors: readonly string[] }) {
  const why = runFailureMessage(errors, total);
  const afterWhy = after ? runFailureMessage(after.errors, total) : null;
  const text = [why, afterWhy === null ? null : `${after?.label}: ${afterWhy}`].filter((t) => t !== null).join(" ");
  if (text === "") return;
  const all = errors.length >= total || (after?.errors.length ?? 0) >= total;
  ctx.toast.error(all ? `${label} Failed` : `${label}: some books failed`, text, undefined, run);
}

// ---- the three consolidated runs ----

interface RunSpec<R extends { id: string }> {
  flag: FlowKey;
  card: BatchType;
  callType: string;
  command: string;
  needsWork(b: BookGroup): boolean;
  args(books: BookGroup[], ctx: FlowContext): Record<string, unknown>;
  merge(b: BookGroup, r: R, ctx: FlowContext): BookGroup;
  startText: string;
  endText: string;
  skipToast: [string, string];
  verb: string;
  doneToast: string;
  errorToast: string;
  /** The run's name in a failure message. */
  label: string;
  holdCard: boolean;
}

interface BatchProgressPayload {
  call_type?: string;
  current?: number;
  total?: number;
  title?: string;
  success?: boolean;
}

/** The summary of a consolidated run: "{processed} {verb}, {skipped} already ok, {failed} failed". */
export function summaryMessage(processed: number, skipped: number, failed: number, verb: string): string {
  const parts: string[] = [];
  if (processed > 0) parts.push(`${processed} ${verb}`);
  if (skipped > 0) parts.push(`${skipped} already ok`);
  if (failed > 0) parts.push(`${failed} failed`);
  return parts.join(", ");
}

async function consolidatedRun<R extends { id: string; error?: string | null }>(
  spec: RunSpec<R>, ctx: FlowContext, selected: BookGroup[],
): Promise<void> {
  if (selected.length === 0) return;
  ctx.setFlag(spec.flag, true);
  const books = ctx.force ? selected : selected.filter(spec.needsWork);
  const skipped = selected.length - books.length;
  if (books.length === 0) {
    ctx.toast.success(spec.skipToast[0], spec.skipToast[1], undefined, spec.flag);
    ctx.setFlag(spec.flag, false);
    return;
  }
  ctx.setCard(spec.card, () => ({ current: 0, total: books.length, success: 0, failed: 0, currentBook: spec.startText }));
  let unlisten: (() => void) | null = null;
  try {
    unlisten = await ctx.listen<BatchProgressPayload>("batch-progress", (p) => {
      if (!p || p.call_type !== spec.callType) return;
      ctx.setCard(spec.card, (c) => ({
        ...c,
        // Books finish in any order; the count shown never goes back.
        current: Math.max(c.current, count(p.current)),
        success: c.success + (p.success ? 1 : 0),
        failed: c.failed + (p.success ? 0 : 1),
        currentBook: p.title ?? c.currentBook,
      }));
    });
    const answer = await ctx.invoke<{ results?: unknown; total_processed?: number; total_failed?: number }>(
      spec.command, spec.args(books, ctx));
    const byId = usableResults<R>(answer?.results);
    ctx.update((library) => mergeById(library, byId, (b, r) => spec.merge(b, r, ctx)));
    unlisten();
    const processed = count(answer?.total_processed);
    const failed = count(answer?.total_failed);
    ctx.setCard(spec.card, (c) => ({ ...c, current: c.total, success: processed, failed, currentBook: spec.endText }));
    const errors = resultErrors(answer?.results);
    // Books counted as failed without a text of their own still count.
    while (errors.length < failed) errors.push("");
    // One toast for the run: green only when nothing failed; the failures' reason goes with the counts.
    const told = runToast(spec.label, spec.doneToast, Math.max(failed, errors.length), books.length);
    const why = runFailureMessage(errors, books.length);
    const counts = summaryMessage(processed, skipped, failed, spec.verb);
    const message = why === null ? counts : processed > 0 || skipped > 0 ? `${counts}. ${why}` : why;
    if (processed > 0 || skipped > 0 || why !== null) ctx.toast[told.type](told.title, message, undefined, spec.flag);
  } catch (error) {
    unlisten?.();
    ctx.toast.error(spec.errorToast, errorMessage(error), undefined, spec.flag);
  }
  if (spec.holdCard) await ctx.wait(HOLD_MS.classification);
  ctx.setFlag(spec.flag, false);
  ctx.setCard(spec.card, null);
}

const configArg = (ctx: FlowContext) => ctx.config ?? null;

export const metadataResolution = (ctx: FlowContext, selected: BookGroup[]) =>
  consolidatedRun<MetadataResult>({
    flag: "metadata", card: "metadata", callType: "metadata", command: "resolve_metadata_batch",
    needsWork: needsMetadata,
    args: (books, c) => ({
      books: books.map((b) => metadataRequest(b, c.gathered.current?.get(b.id))), config: configArg(c), force: c.force,
    }),
    merge: (b, r) => mergeMetadata(b, r),
    startText: "Resolving metadata via ABS + GPT...", endText: "Complete",
    skipToast: ["Metadata Resolution", "All selected books already have complete metadata"],
    verb: "resolved", doneToast: "Metadata Resolution Complete", errorToast: "Metadata Resolution Failed", label: "Metadata Resolution",
    holdCard: false,
  }, ctx, selected);

export const descriptionProcessing = (ctx: FlowContext, selected: BookGroup[]) =>
  consolidatedRun<DescriptionResult>({
    flag: "description", card: "description", callType: "description", command: "process_descriptions_batch",
    needsWork: needsDescription,
    args: (books, c) => ({ books: books.map(descriptionRequest), config: configArg(c), force: c.force }),
    merge: (b, r) => mergeDescription(b, r),
    startText: "Processing descriptions...", endText: "Complete",
    skipToast: ["Description Processing", "All selected books already have good descriptions"],
    verb: "processed", doneToast: "Description Processing Complete", errorToast: "Description Processing Failed",
    label: "Description Processing", holdCard: false,
  }, ctx, selected);

export const classification = (ctx: FlowContext, selected: BookGroup[]) =>
  consolidatedRun<ClassifyResult>({
    flag: "classify", card: "classify", callType: "classify", command: "classify_books_batch",
    needsWork: needsClassification,
    args: (books, c) => ({ books: books.map(classifyRequest), includeDescription: false, forceFresh: c.force, config: configArg(c) }),
    merge: (b, r, c) => mergeClassification(b, r, c.force),
    startText: "Starting classification...", endText: "Complete!",
    skipToast: ["Classification", "All selected books already classified"],
    verb: "classified", doneToast: "Classification Complete", errorToast: "Classification Failed", label: "Classification",
    holdCard: true,
  }, ctx, selected);

// ---- the chunked operations ----

type Counters = Partial<Pick<OperationProgress, "success" | "failed" | "fixed" | "skipped">> & {
  /** Why books of the chunk failed, one text per book. */
  errors?: string[];
};

function addCounters(p: OperationProgress, c: Counters): OperationProgress {
  const out = { ...p };
  for (const k of ["success", "failed", "fixed", "skipped"] as const) {
    if (c[k] !== undefined) out[k] = (out[k] ?? 0) + (c[k] ?? 0);
  }
  return out;
}

interface ChunkedSpec {
  flag: FlowKey;
  /** The operation's name in a failure message. */
  label: string;
  type: ItemOperation;
  size: number;
  counters: Array<keyof Counters>;
  /** The line naming the chunk's books. */
  titleOf(b: BookGroup): string;
  /** Calls and merges one chunk; resolves with what to add to the counters. */
  step(chunk: BookGroup[], start: number, ctx: FlowContext): Promise<Counters>;
  /** Keeps the panel after the last chunk. */
  hold: boolean;
  /** A second pass over the same books after the chunks (the age phase of AI Tags); resolves with its failures' texts. */
  after?(books: BookGroup[], ctx: FlowContext): Promise<string[]>;
  /** The second pass's name in a failure message. */
  afterLabel?: string;
}

async function chunkedRun(spec: ChunkedSpec, ctx: FlowContext, books: BookGroup[]): Promise<void> {
  if (books.length === 0) return;
  ctx.setFlag(spec.flag, true);
  const zero = Object.fromEntries(spec.counters.map((k) => [k, 0]));
  ctx.setOperation(spec.type, () => ({ current: 0, total: books.length, currentBook: "", ...zero }));
  let start = 0;
  const errors: string[] = [];
  for (const chunk of chunksOf(books, spec.size)) {
    const before = start;
    ctx.setOperation(spec.type, (p) => ({ ...p, current: before, currentBook: chunk.map(spec.titleOf).join(", ") }));
    const added = await spec.step(chunk, before, ctx);
    errors.push(...(added.errors ?? []));
    start += chunk.length;
    const after = start;
    ctx.setOperation(spec.type, (p) => addCounters({ ...p, current: after }, added));
  }
  const afterErrors = (await spec.after?.(books, ctx)) ?? [];
  reportFailures(ctx, spec.flag, spec.label, errors, books.length, { label: spec.afterLabel ?? spec.label, errors: afterErrors });
  if (spec.hold) await ctx.wait(HOLD_MS.operation);
  ctx.setFlag(spec.flag, false);
  ctx.setOperation(spec.type, null);
}

/** One batch command per chunk; a rejected chunk counts all its books as failed. */
function batchStep<R extends { id: string }>(
  command: string,
  args: (chunk: BookGroup[], ctx: FlowContext) => Record<string, unknown>,
  merge: (b: BookGroup, r: R) => BookGroup,
  counters: (answer: Record<string, unknown>) => Counters,
): ChunkedSpec["step"] {
  return async (chunk, start, ctx) => {
    try {
      const answer = (await ctx.invoke<Record<string, unknown> | null>(command, args(chunk, ctx))) ?? {};
      const byId = new Map<string, R>();
      for (const r of list<R>(answer.results)) if (r && typeof r.id === "string") byId.set(r.id, r);
      ctx.update((library) => mergeById(library, byId, merge));
      return { ...counters(answer), errors: resultErrors(answer.results) };
    } catch (error) {
      console.error(`Batch ${start}-${start + chunk.length} failed:`, error);
      return { failed: chunk.length, errors: chunk.map(() => String(error)) };
    }
  };
}

const fixCounters = (a: Record<string, unknown>): Counters =>
  ({ fixed: count(a.total_fixed), skipped: count(a.total_skipped), failed: count(a.total_failed) });

/** The error an answer carries (its `error`, or the reason its notes give for a fallback). */
function answerError(answer: unknown): string {
  const a = (answer ?? {}) as { error?: unknown; result?: { notes?: unknown } | null };
  if (typeof a.error === "string" && a.error !== "") return a.error;
  return fallbackReason(a.result?.notes) ?? "";
}

/** One call per book, all of the chunk at once; each answer merged or counted as failed. */
function perBookStep<A>(
  call: (b: BookGroup, ctx: FlowContext) => Promise<A>,
  merge: (b: BookGroup, a: A | null) => BookGroup | null,
): ChunkedSpec["step"] {
  return async (chunk, _start, ctx) => {
    const settled = await Promise.allSettled(chunk.map((b) => call(b, ctx)));
    let success = 0;
    const errors: string[] = [];
    const answers = new Map<string, A | null>();
    chunk.forEach((b, i) => {
      const s = settled[i];
      const answer = s.status === "fulfilled" ? s.value : null;
      if (merge(b, answer) !== null) {
        success++;
        // A resolver that fell back to the folder name because the model failed still says why.
        const fallback = fallbackReason((answer as { result?: { notes?: unknown } } | null)?.result?.notes);
        if (fallback !== null) errors.push(fallback);
      } else {
        errors.push(s.status === "rejected" ? String(s.reason) : answerError(answer));
      }
      answers.set(b.id, answer);
    });
    ctx.update((library) => mergeById(library, answers, (b, a) => merge(b, a) ?? b));
    return { success, failed: chunk.length - success, errors };
  };
}

const plainTitle = (b: BookGroup) => (typeof md(b).title === "string" ? (md(b).title as string) : "");

export const fixTitles = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "titles", label: "Fix Titles", type: "titles", size: 25, counters: ["success", "failed"], titleOf: titleOrGroup, hold: false,
    step: perBookStep<TitleAnswer>((b, c) => c.invoke("resolve_title", { request: titleRequest(b), force: c.force }), mergeTitle),
  }, ctx, books);

export const lookupAge = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "age", label: "Age Ratings", type: "age", size: 2, counters: ["success", "failed"], titleOf: titleOrGroup, hold: false,
    step: perBookStep<AgeAnswer>((b, c) => c.invoke("resolve_book_age_rating", { request: ageRequest(b), force: c.force }), mergeAge),
  }, ctx, books);

export const fixSubtitles = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "subtitles", label: "Fix Subtitles", type: "subtitles", size: 10, counters: ["fixed", "skipped", "failed"], titleOf: plainTitle, hold: true,
    step: batchStep<FixResult & { id: string }>("fix_subtitles_batch",
      (chunk, c) => ({ books: chunk.map(subtitleRequest), config: configArg(c), force: c.force }), mergeSubtitle, fixCounters),
  }, ctx, books);

export const fixAuthors = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "authors", label: "Fix Authors", type: "authors", size: 10, counters: ["fixed", "skipped", "failed"], titleOf: plainTitle, hold: true,
    step: batchStep<FixResult & { id: string }>("fix_authors_batch",
      (chunk, c) => ({ books: chunk.map(authorRequest), config: configArg(c), force: c.force }), mergeAuthor, fixCounters),
  }, ctx, books);

export const fixYears = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "years", label: "Fix Years", type: "years", size: 50, counters: ["fixed", "skipped", "failed"], titleOf: plainTitle, hold: true,
    step: batchStep<FixResult & { id: string }>("fix_years_batch",
      (chunk, c) => ({
        books: chunk.map((b) => yearRequest(b, c.gathered.current?.get(b.id))), config: configArg(c), force: c.force,
      }), mergeYear, fixCounters),
  }, ctx, books);

export const fixDescriptions = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "descriptions", label: "Fix Descriptions", type: "descriptions", size: 25, counters: ["fixed", "skipped", "failed"], titleOf: plainTitle,
    hold: true,
    step: batchStep<FixResult & { id: string }>("fix_descriptions_with_gpt",
      (chunk, c) => ({ books: chunk.map(fixDescriptionRequest), config: configArg(c), force: c.force }),
      mergeFixedDescription, fixCounters),
  }, ctx, books);

async function ageTagPhase(books: BookGroup[], ctx: FlowContext): Promise<string[]> {
  const errors: string[] = [];
  ctx.setOperation("tags", (p) => ({ ...p, currentBook: "Looking up age ratings..." }));
  for (const chunk of chunksOf(books, 3)) {
    ctx.setOperation("tags", (p) => ({ ...p, currentBook: `Age: ${chunk.map(titleOrGroup).join(", ")}` }));
    const settled = await Promise.allSettled(
      chunk.map((b) => ctx.invoke<AgeAnswer>("resolve_book_age_rating", { request: ageRequest(b), force: ctx.force })));
    const answers = new Map<string, AgeAnswer>();
    chunk.forEach((b, i) => {
      const s = settled[i];
      if (s.status === "fulfilled") answers.set(b.id, s.value);
      else {
        console.error(`Age lookup failed for ${b.group_name}:`, s.reason);
        errors.push(String(s.reason));
      }
    });
    ctx.update((library) => mergeById(library, answers, mergeAgeTags));
  }
  // The card counts and words the step's failures (its counters are the tags step's).
  const why = runFailureMessage(errors, books.length);
  if (why !== null) ctx.setOperation("tags", (p) => ({ ...p, currentBook: `Age ratings: ${why}` }));
  return errors;
}

export const aiTags = (ctx: FlowContext, books: BookGroup[]) =>
  chunkedRun({
    flag: "tags", label: "AI Tags", type: "tags", size: 25, counters: ["success", "failed"], titleOf: plainTitle, hold: true,
    step: batchStep<{ id: string; suggested_tags?: string[]; replaced_tags?: string[] }>("assign_tags_with_gpt",
      (chunk, c) => ({ books: chunk.map(tagsRequest), config: configArg(c), force: c.force }), mergeSuggestedTags,
      (a) => ({ success: count(a.total_success), failed: count(a.total_failed) })),
    after: ageTagPhase,
    afterLabel: "Age ratings",
  }, ctx, books);

interface DnaPayload {
  current?: number;
  total?: number;
  title?: string;
  success?: boolean;
  error?: string | null;
}

export async function generateDna(ctx: FlowContext, books: BookGroup[]): Promise<void> {
  if (books.length === 0) return;
  ctx.setFlag("dna", true);
  ctx.setOperation("dna", () => ({ current: 0, total: books.length, success: 0, failed: 0, currentBook: "" }));
  let unlisten: (() => void) | null = null;
  try {
    unlisten = await ctx.listen<DnaPayload>("dna-progress", (p) => {
      if (!p) return;
      if (p.error) console.warn(`DNA generation failed for ${p.title ?? ""}: ${p.error}`);
      ctx.setOperation("dna", (o) => ({
        ...o,
        current: Math.max(o.current, count(p.current)), total: count(p.total) || o.total,
        success: (o.success ?? 0) + (p.success ? 1 : 0), failed: (o.failed ?? 0) + (p.success ? 0 : 1),
        currentBook: p.title ?? o.currentBook,
      }));
    });
    const results = list<{ id: string; success?: boolean; dna_tags?: string[]; error?: string | null }>(
      await ctx.invoke("generate_book_dna_batch", { request: { items: books.map(dnaItem), force: ctx.force } }));
    const byId = new Map(results.filter((r) => r && r.success).map((r) => [r.id, r] as const));
    ctx.update((library) => mergeById(library, byId, mergeDna));
    unlisten();
    const n = byId.size;
    if (n > 0) ctx.toast.success("BookDNA Generated", `Generated DNA fingerprints for ${n} book${n > 1 ? "s" : ""}`);
    const failedOnes = results.filter((r) => r && !r.success);
    reportFailures(ctx, "dna", "DNA Generation", [...resultErrors(failedOnes), ...failedOnes.filter((r) => !r.error).map(() => "")], books.length);
  } catch (error) {
    unlisten?.();
    ctx.toast.error("DNA Generation Failed", errorMessage(error));
  }
  await ctx.wait(HOLD_MS.operation);
  ctx.setFlag("dna", false);
  ctx.setOperation("dna", null);
}

// ---- Run All ----

export const RUN_ALL_STEPS: ReadonlyArray<{ name: string; run(ctx: FlowContext, books: BookGroup[]): Promise<void> }> = [
  { name: "Metadata Resolution (title, subtitle, author, series)", run: metadataResolution },
  { name: "Publication Year", run: fixYears },
  { name: "Classification & Tagging (genres, tags, age, DNA)", run: classification },
  { name: "Description Processing (validate, clean, generate)", run: descriptionProcessing },
];

const GATHER_TEXT = "Gathering external data (ABS, Goodreads, Open Library, Google Books)...";

/**
 * Gathers outside data once, then runs the four steps in order over the same selection. Every
 * step reads the library as it stood when Run All started; its merges go into the current one.
 */
export async function runAll(ctx: FlowContext, books: BookGroup[]): Promise<void> {
  if (books.length === 0) return;
  const total = RUN_ALL_STEPS.length + 1;
  ctx.setFlag("runAll", true);
  const status = (p: OperationProgress, current: number, text: string, ok: number, bad: number): OperationProgress =>
    ({ ...p, current, currentBook: text, success: (p.success ?? 0) + ok, failed: (p.failed ?? 0) + bad });
  ctx.setOperation("enrichment", () => ({ current: 0, total, success: 0, failed: 0, currentBook: `Step 1/${total}: ${GATHER_TEXT}` }));
  try {
    const answer = await ctx.invoke<{ results?: unknown }>("gather_external_data", { books: books.map(gatherRequest), config: configArg(ctx) });
    const map = new Map<string, GatheredBookData>();
    for (const r of list<GatheredBookData>(answer?.results)) if (r && typeof r.id === "string") map.set(r.id, r);
    ctx.gathered.current = map;
  } catch (error) {
    console.error("❌ Phase 1 (gather) failed:", error);
    ctx.gathered.current = undefined;
  }
  ctx.setOperation("enrichment", (p) => status(p, 1, "Finished gathering external data", 1, 0));
  await ctx.wait(HOLD_MS.afterGather);
  for (const [i, step] of RUN_ALL_STEPS.entries()) {
    const x = i + 2;
    ctx.setOperation("enrichment", (p) => status(p, x - 1, `Step ${x}/${total}: ${step.name}`, 0, 0));
    let ok = true;
    try {
      await step.run(ctx, books);
    } catch (error) {
      ok = false;
      console.error(`Run All step ${step.name} failed:`, error);
    }
    const last = x === total;
    ctx.setOperation("enrichment", (p) => status(p, x, last ? "Complete!" : `Finished ${step.name}`, ok ? 1 : 0, ok ? 0 : 1));
    if (!last) await ctx.wait(HOLD_MS.betweenSteps);
  }
  ctx.gathered.current = undefined;
  await ctx.wait(HOLD_MS.runAll);
  ctx.setFlag("runAll", false);
  ctx.setOperation("enrichment", null);
}

/** The flow each menu entry starts. */
export const FLOWS: Record<FlowKey, (ctx: FlowContext, books: BookGroup[]) => Promise<void>> = {
  metadata: metadataResolution, classify: classification, description: descriptionProcessing, runAll,
  titles: fixTitles, subtitles: fixSubtitles, authors: fixAuthors, years: fixYears, tags: aiTags,
  descriptions: fixDescriptions, age: lookupAge, dna: generateDna,
};
