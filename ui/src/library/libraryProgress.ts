// The progress records of the Library page's flows and which displays they make visible.
import type { BatchProgress, BatchType } from "../progress/batchCard";
import {
  OPERATION_ORDER, type LoadProgress, type OperationProgress, type OperationType,
} from "../progress/operationPanel";

export interface Tracked<P> {
  running: boolean;
  progress: P;
}

export type ItemOperation = Exclude<OperationType, "load">;

export interface LibraryProgress {
  load: Tracked<LoadProgress>;
  operations: Record<ItemOperation, Tracked<OperationProgress>>;
  cards: Record<BatchType, Tracked<BatchProgress>>;
}

export const CARD_ORDER: readonly BatchType[] = ["metadata", "classify", "description"];

export function idleLibraryProgress(): LibraryProgress {
  const idleOp = (): Tracked<OperationProgress> => ({ running: false, progress: { current: 0, total: 0 } });
  const idleCard = (): Tracked<BatchProgress> => ({
    running: false,
    progress: { current: 0, total: 0, success: 0, failed: 0, currentBook: "" },
  });
  return {
    load: {
      running: false,
      progress: { current: 0, total: 0, currentFile: "", startTime: 0, filesPerSecond: 0, covers_found: 0 },
    },
    operations: {
      tags: idleOp(), descriptions: idleOp(), titles: idleOp(), subtitles: idleOp(), authors: idleOp(),
      years: idleOp(), age: idleOp(), enrichment: idleOp(), dna: idleOp(),
    },
    cards: { metadata: idleCard(), classify: idleCard(), description: idleCard() },
  };
}

function tracked(p: LibraryProgress, type: OperationType): Tracked<{ total: number }> {
  return type === "load" ? p.load : p.operations[type];
}

/** The operation panels to show: running with a known total, in the page's fixed order. */
export function visiblePanels(p: LibraryProgress): OperationType[] {
  return OPERATION_ORDER.filter((type) => {
    const t = tracked(p, type);
    return t.running && t.progress.total > 0;
  });
}

/** The batch cards to show: active runs with a known total, metadata first. */
export function visibleCards(p: LibraryProgress): BatchType[] {
  return CARD_ORDER.filter((type) => p.cards[type].running && p.cards[type].progress.total > 0);
}
