// What the push dialog shows once a push is over: one headline with the counts and every book
// that was not updated, each with its reason in the page's words, so that exactly those books can
// be selected for another try.
import { bookName } from "../editor/editorRules";
import { errorMessage, updateFailureMessage } from "../feedback/errorWording";
import type { BookGroup } from "../types";
import type { PushOutcome } from "./pushPlan";

export interface NotUpdated {
  id: string;
  name: string;
  reason: string;
}

export interface PushReport {
  /** "success" when every book was updated or held its values already. */
  kind: "success" | "error";
  title: string;
  headline: string;
  notUpdated: NotUpdated[];
}

const sentence = (text: string) => (/[.!?]$/.test(text) ? text : `${text}.`);

/** The reason shown for a book that was not sent, after sending stopped for `stopped` (or not). */
export function notSentReason(stopped: string | null): string {
  if (stopped === "Cancelled") return "Not sent: the push was stopped.";
  if (stopped) return `Not sent: ${stopped.charAt(0).toLowerCase()}${stopped.slice(1)}.`;
  return "Not sent: the server could not be reached.";
}

export function pushReport(outcome: PushOutcome, pushed: readonly BookGroup[]): PushReport {
  const byPath = new Map(pushed.filter((b) => b.files.length > 0).map((b) => [b.files[0].path, b]));
  const byId = new Map(pushed.map((b) => [b.id, b]));
  const notUpdated: NotUpdated[] = [];
  const seen = new Set<string>();
  const add = (book: BookGroup | undefined, fallback: string, reason: string) => {
    const id = book?.id ?? fallback;
    if (seen.has(id)) return;
    seen.add(id);
    notUpdated.push({ id, name: book ? bookName(book) : fallback, reason });
  };
  const notSent = notSentReason(outcome.stopped);

  const imports = outcome.imports;
  for (const f of imports?.failures ?? []) add(byId.get(f.id), f.id, sentence(updateFailureMessage(f.reason)));
  for (const id of imports?.notSent ?? []) add(byId.get(id), id, notSent);
  const updates = outcome.updates;
  for (const f of updates?.failed ?? []) add(byPath.get(f.path), f.path, sentence(updateFailureMessage(f.reason)));
  for (const path of updates?.notSent ?? []) add(byPath.get(path), path, notSent);
  for (const path of updates?.unmatched ?? []) add(byPath.get(path), path, "Not found on the server: no item there has this book's folder.");
  for (const c of outcome.failedChunks) {
    for (const path of c.paths ?? []) add(byPath.get(path), path, sentence(errorMessage(c.error)));
  }
  if (outcome.importsError !== null) {
    const why = sentence(errorMessage(outcome.importsError));
    for (const b of pushed) add(b, b.id, why);
  }

  const updated = (imports?.updated ?? 0) + (updates?.updated ?? 0);
  const unchanged = (imports?.unchanged ?? 0) + (updates?.unchanged ?? 0);
  const notSentCount = (imports?.notSent.length ?? 0) + (updates?.notSent.length ?? 0);
  const refused = notUpdated.length - notSentCount;
  if (outcome.stopped !== null) {
    const tail = refused > 0 ? `, ${refused} failed` : "";
    return {
      kind: "error",
      title: outcome.stopped === "Cancelled" ? "Push stopped" : "Push stopped: server unreachable",
      headline: `${outcome.stopped} — ${updated} updated, ${notSentCount} not sent${tail}`,
      notUpdated,
    };
  }
  const parts = [`${updated} updated`];
  if (unchanged > 0) parts.push(`${unchanged} unchanged`);
  if (notUpdated.length > 0) parts.push(`${notUpdated.length} not updated`);
  return {
    kind: notUpdated.length > 0 ? "error" : "success",
    title: notUpdated.length > 0 ? "Push finished with failures" : "Push complete",
    headline: parts.join(", "),
    notUpdated,
  };
}
