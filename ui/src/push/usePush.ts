// The push flow of the Library page: the push list taken when the push button is pressed, the
// confirmed run (imports first, with the load/push panel; then the chunked updates), and the
// result summary the user sees when both steps are over.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppContext";
import { errorMessage } from "../feedback/errorWording";
import { invoke, listen } from "../ipc";
import { isSelected, type Selection } from "../library/selection";
import type { LoadProgress } from "../progress/operationPanel";
import { useToast } from "../toast/ToastContext";
import type { BookGroup } from "../types";
import { knownNames } from "./changedFields";
import {
  applyPushProgress, importItems, planOf, resultSummary, runPush, settledIds, updateItems, withPushBaseline,
  type ImportItem, type PushProgressPayload, type UpdateItem,
} from "./pushPlan";
import { pushReport, type PushReport } from "./pushReport";

const idleProgress = (): LoadProgress => ({ current: 0, total: 0, currentFile: "", startTime: 0, filesPerSecond: 0, covers_found: 0 });

export interface PushFlow {
  /** The push list while the confirmation is open. */
  list: BookGroup[] | null;
  /** The confirmed push is running (both steps). */
  pushing: boolean;
  /** The imports step runs and its panel shows (its Cancel stops the push). */
  importing: boolean;
  progress: LoadProgress;
  /** Books with files sent so far and in all, while the updates run. */
  sent: { done: number; total: number } | null;
  /** What the last push did, while its dialog stays open to show the books not updated. */
  report: PushReport | null;
  open(): void;
  close(): void;
  confirm(): Promise<void>;
  /** Stops the running push: requests under way end, the rest is not sent. */
  stop(): void;
}

export function usePush(selection: Selection): PushFlow {
  const { groups, setGroups } = useApp();
  const toast = useToast();
  const [list, setList] = useState<BookGroup[] | null>(null);
  const [pushing, setPushing] = useState(false);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<LoadProgress>(idleProgress);
  const [sent, setSent] = useState<{ done: number; total: number } | null>(null);
  const [report, setReport] = useState<PushReport | null>(null);
  const stopped = useRef(false);
  const now = useRef({ groups, selection });
  now.current = { groups, selection };
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);
  const safe = <T,>(set: (v: T) => void) => (v: T) => {
    if (mounted.current) set(v);
  };

  const open = useCallback(() => {
    const { groups: lib, selection: sel } = now.current;
    const chosen = lib.filter((b) => isSelected(sel, b.id));
    if (chosen.length === 0) {
      console.log("No groups selected");
      toast.info("Nothing to push", "Select the books to push in the list first.");
      return;
    }
    setReport(null);
    setList(chosen);
  }, [toast]);

  // The dialog goes; a push already confirmed goes on.
  const close = useCallback(() => {
    setList(null);
    setReport(null);
  }, []);

  const confirm = useCallback(async () => {
    if (running.current || !list) return;
    running.current = true;
    stopped.current = false;
    setPushing(true);
    setReport(null);
    const pushList = list;
    let keep = false;
    let unlisten = null as (() => void) | null;
    // The push rule's outcome per book, as the dialog showed it; only books with something to
    // change are sent, each with the names the rule gives its typed texts.
    const known = knownNames(now.current.groups);
    const plans = planOf(pushList, now.current.groups);
    const imports: ImportItem[] = importItems(pushList.filter((b) => plans.get(b.id)?.pushes), known);
    let updates: UpdateItem[] = [];
    try {
      const outcome = await runPush(
        imports,
        // Every selected book of the library as it is now that has files and something to change.
        () => {
          const chosen = now.current.groups.filter((b) => isSelected(now.current.selection, b.id) && b.files.length > 0);
          for (const [id, p] of planOf(chosen, now.current.groups)) plans.set(id, p);
          updates = updateItems(chosen.filter((b) => plans.get(b.id)?.pushes), known);
          return updates;
        },
        {
          call: async (name, args) => {
            if (name === "push_abs_imports") {
              unlisten = await listen<PushProgressPayload>("push_progress", (payload) => {
                if (mounted.current) setProgress((p) => applyPushProgress(p, payload ?? {}));
              });
            }
            return invoke(name, args);
          },
          wait: (ms) => new Promise((r) => setTimeout(r, ms)),
          importsStarted: (count) => {
            safe(setProgress)({ ...idleProgress(), total: count, currentFile: "Connecting to ABS...", startTime: Date.now() });
            safe(setImporting)(true);
          },
          importsSettled: () => {
            unlisten?.();
            unlisten = null;
            safe(setImporting)(false);
            safe(setProgress)(idleProgress());
          },
          chunkDone: (done, total) => safe(setSent)({ done, total }),
          cancelled: () => stopped.current,
        },
      );
      // What went through becomes the books' baseline: a second push without edits sends nothing.
      const settled = settledIds(outcome, imports, updates);
      if (settled.size > 0) setGroups((library) => withPushBaseline(library, plans, settled));
      const done = pushReport(outcome, pushList);
      const summary = outcome.stopped !== null ? { kind: done.kind, title: done.title, message: done.headline } : resultSummary(outcome, pushList);
      // A later push's result replaces an earlier push's failure toast.
      if (summary.kind === "success") toast.success(summary.title, summary.message, undefined, "push");
      else toast.error(summary.title, summary.message, undefined, "push");
      // The dialog stays open on the books that were not updated, so they can be picked again.
      if (done.notUpdated.length > 0) {
        keep = true;
        safe(setReport)(done);
      }
    } catch (error) {
      console.error("Push failed:", error);
      toast.error("Push failed", errorMessage(error), undefined, "push");
    } finally {
      unlisten?.();
      running.current = false;
      safe(setPushing)(false);
      safe(setSent)(null);
      if (!keep) safe(setList)(null);
    }
  }, [list, toast, setGroups]);

  const stop = useCallback(() => {
    if (!running.current) return;
    stopped.current = true;
    invoke("cancel_abs_push").catch((error) => console.error("Failed to stop the push:", error));
  }, []);
  return { list, pushing, importing, progress, sent, report, open, close, confirm, stop };
}
