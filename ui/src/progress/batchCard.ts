// The rules of the batch progress cards of the three consolidated runs.
import { percentDone } from "./operationPanel";
import { formatDuration } from "./time";

export type BatchType = "metadata" | "classify" | "description";

export interface BatchProgress {
  current: number;
  total: number;
  success: number;
  failed: number;
  currentBook: string;
}

export const BATCH_CARDS: Record<BatchType, { icon: string; label: string }> = {
  metadata: { icon: "📝", label: "Metadata Resolution" },
  classify: { icon: "🤖", label: "Classification & Tagging" },
  description: { icon: "📖", label: "Description Processing" },
};

export function isDone(p: Pick<BatchProgress, "current" | "total">): boolean {
  return p.current >= p.total && p.current > 0;
}

/**
 * Seconds still to go, extrapolated from the time per finished book and rounded to whole
 * seconds (multiplied before dividing, so an exact half rounds up); null while done or while
 * there is nothing to extrapolate from.
 */
export function remainingSeconds(p: Pick<BatchProgress, "current" | "total">, elapsed: number): number | null {
  if (isDone(p) || p.current <= 0 || elapsed <= 0) return null;
  return Math.round((elapsed * (p.total - p.current)) / p.current);
}

/** The right side of the card, after the check mark when done. */
export function timeText(p: Pick<BatchProgress, "current" | "total">, elapsed: number): string {
  if (isDone(p)) return `Done in ${formatDuration(elapsed)}`;
  const base = `${formatDuration(elapsed)} elapsed`;
  if (p.current > 0) return `${base} | ~${formatDuration(remainingSeconds(p, elapsed) ?? 0)} remaining`;
  return `${base} | Estimating...`;
}

export type BatchBar = { kind: "pulse" } | { kind: "fill"; percent: number };

/** A pulsing bar until the first book finishes; then the share done, at least 2 %. */
export function batchBar(p: Pick<BatchProgress, "current" | "total">): BatchBar {
  if (isDone(p)) return { kind: "fill", percent: 100 };
  if (p.current <= 0) return { kind: "pulse" };
  return { kind: "fill", percent: Math.max(2, percentDone(p.current, p.total)) };
}
