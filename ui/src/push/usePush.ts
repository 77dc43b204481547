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

const idleProgress = (): LoadProgress => ({ current: 0, total: 0, currentFile: "", startTime: 0, filesPerSecond: 0, covers_found: 0 });

export interface PushFlow {
  /** The push list while the confirmation is open. */
  list: BookGroup[] | null;
  /** The confirmed push is running (both steps). */
  pushing: boolean;
  /** The imports step runs and its panel shows (its Cancel only hides it). */
  importing: boolean;
  progress: LoadProgress;
  /** Books with files sent so far and in all, while the updates run. */
  sent: { done: number; total: number } | null;
  open(): void;
  close(): void;
  confirm(): Promise<void>;
  hideImports(): void;
}

export function usePush(selection: Selection): PushFlow {
  const { groups, setGroups } = useApp();
  const toast = useToast();
  const [list, setList] = useState<BookGroup[] | null>(null);
  const [pushing, setPushing] = useState(false);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<LoadProgress>(idleProgress);
  const [sent, setSent] = useState<{ done: number; total: number } | null>(null);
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
    setList(chosen);
  }, [toast]);

  // The dialog goes; a push already confirmed goes on.
  const close = useCallback(() => setList(null), []);

  const confirm = useCallback(async () => {
    if (running.current || !list) return;
    running.current = true;
    setPushing(true);
    const pushList = list;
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
        },
      );
      // What went through becomes the books' baseline: a second push without edits sends nothing.
      const settled = settledIds(outcome, imports, updates);
      if (settled.size > 0) setGroups((library) => withPushBaseline(library, plans, settled));
      const summary = resultSummary(outcome, pushList);
      if (summary.kind === "success") toast.success(summary.title, summary.message);
      else toast.error(summary.title, summary.message);
    } catch (error) {
      console.error("Push failed:", error);
      toast.error("Push failed", errorMessage(error));
    } finally {
      unlisten?.();
      running.current = false;
      safe(setPushing)(false);
      safe(setSent)(null);
      safe(setList)(null);
    }
  }, [list, toast, setGroups]);

  const hideImports = useCallback(() => setImporting(false), []);
  return { list, pushing, importing, progress, sent, open, close, confirm, hideImports };
}
