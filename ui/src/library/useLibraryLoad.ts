// Loading the library from the server: "import_progress" feeds the load/push panel while
// `import_from_abs` runs, and its answer replaces the library. Cancel asks the back end to stop
// scanning; the server import does not observe that, so a cancelled load's late answer (and its
// late progress) is dropped here: every load has a generation number, and only the answer of the
// current, uncancelled generation may replace the library.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppContext";
import { confirmBox, invoke, listen } from "../ipc";
import type { LoadProgress } from "../progress/operationPanel";
import { errorMessage } from "../feedback/errorWording";
import { withSnapshot } from "../push/changedFields";
import { booksToPush } from "../push/pushPlan";
import { useToast } from "../toast/ToastContext";
import type { BookGroup } from "../types";

/** How long the finished numbers stay before the progress record is cleared. */
export const CLEAR_PROGRESS_MS = 500;

interface ImportProgressPayload {
  phase?: string;
  message?: string;
  current?: number;
  total?: number;
}

export const idleLoadProgress = (): LoadProgress => ({
  current: 0, total: 0, currentFile: "", startTime: 0, filesPerSecond: 0, covers_found: 0,
});

/**
 * The progress record after one "import_progress" payload. The bar measures the processing of
 * the items: while they are still being fetched it learns the total but stays at the start (the
 * message tells how many are loaded), so it never runs to the end and back.
 */
export function applyImportProgress(p: LoadProgress, payload: ImportProgressPayload): LoadProgress {
  const total = payload.total ? payload.total : p.total;
  const reported = payload.phase === "fetching" ? 0 : payload.current ? payload.current : p.current;
  return {
    ...p,
    current: total === p.total ? Math.max(p.current, reported) : reported,
    total,
    currentFile: payload.message ? payload.message : `Import: ${payload.phase ?? ""}...`,
  };
}

export interface LibraryLoad {
  loading: boolean;
  progress: LoadProgress;
  load(): Promise<void>;
  cancel(): Promise<void>;
}

/** The question asked before a load replaces `books` books that hold changes not pushed yet. */
export function unpushedQuestion(books: number): string {
  const which = books === 1 ? "1 book holds changes" : `${books} books hold changes`;
  return `${which} that ${books === 1 ? "was" : "were"} not pushed to the server. Loading the library again replaces the list, and ${books === 1 ? "that book loses its" : "those books lose their"} changes. Load anyway?`;
}

export function useLibraryLoad(): LibraryLoad {
  const { groups, setGroups } = useApp();
  const groupsNow = useRef(groups);
  groupsNow.current = groups;
  const toast = useToast();
  const [loading, setLoading] = useState(false);
  const [progress, setProgress] = useState<LoadProgress>(idleLoadProgress);
  const generation = useRef(0);
  const clearTimer = useRef<ReturnType<typeof setTimeout>>();
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(clearTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    // Work not pushed yet would be lost: the user is asked first, and No keeps it.
    const unpushed = booksToPush(groupsNow.current).length;
    if (unpushed > 0 && !(await confirmBox(unpushedQuestion(unpushed)))) return;
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    clearTimeout(clearTimer.current);
    setLoading(true);
    setProgress({ ...idleLoadProgress(), currentFile: "Connecting to AudiobookShelf...", startTime: Date.now() });
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await listen<ImportProgressPayload>("import_progress", (payload) => {
        if (current() && mounted.current) setProgress((p) => applyImportProgress(p, payload ?? {}));
      });
      const answer = await invoke<{ groups?: BookGroup[] } | null>("import_from_abs", { request: null });
      // Each book keeps the values it was loaded with, so the push can tell what changed.
      if (current() && answer && Array.isArray(answer.groups)) setGroups(withSnapshot(answer.groups));
    } catch (error) {
      if (current()) {
        console.error("ABS import failed:", error);
        if (mounted.current) toast.error("Loading the library failed", errorMessage(error), 0);
      }
    } finally {
      unlisten?.();
      if (current() && mounted.current) {
        setLoading(false);
        clearTimer.current = setTimeout(() => {
          if (current() && mounted.current) setProgress(idleLoadProgress());
        }, CLEAR_PROGRESS_MS);
      }
    }
  }, [setGroups, toast]);

  const cancel = useCallback(async () => {
    try {
      await invoke("cancel_scan");
    } catch (error) {
      console.error("Failed to cancel scan:", error);
      return;
    }
    generation.current++;
    clearTimeout(clearTimer.current);
    if (!mounted.current) return;
    setLoading(false);
    setProgress(idleLoadProgress());
  }, []);

  return { loading, progress, load, cancel };
}
