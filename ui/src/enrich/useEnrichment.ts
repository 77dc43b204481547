// The Library page's enrichment state: one running flag per flow, the progress of the batch
// cards and operation panels, and start() for the menu's entries.
import { useCallback, useMemo, useRef, useState } from "react";
import { useApp } from "../app/AppContext";
import type { ItemOperation } from "../library/libraryProgress";
import type { BatchProgress, BatchType } from "../progress/batchCard";
import type { OperationProgress } from "../progress/operationPanel";
import { useToast } from "../toast/ToastContext";
import type { BookGroup } from "../types";
import { FLOWS, FLOW_KEYS, defaultServices, type FlowContext, type FlowKey } from "./flows";
import type { GatheredBookData } from "./rules";

export interface Enrichment {
  flags: Record<FlowKey, boolean>;
  /** Whether any of the twelve flows runs. */
  running: boolean;
  operations: Partial<Record<ItemOperation, OperationProgress>>;
  cards: Partial<Record<BatchType, BatchProgress>>;
  start(key: FlowKey, books: BookGroup[], force: boolean): Promise<void>;
}

const noFlags = () => Object.fromEntries(FLOW_KEYS.map((k) => [k, false])) as Record<FlowKey, boolean>;

function setEntry<K extends string, V>(fn: ((v: V) => V) | null, key: K) {
  return (all: Partial<Record<K, V>>): Partial<Record<K, V>> => {
    const next = { ...all };
    if (fn === null) delete next[key];
    else next[key] = fn(all[key] as V);
    return next;
  };
}

export function useEnrichment(): Enrichment {
  const { config, setGroups } = useApp();
  const toast = useToast();
  const [flags, setFlags] = useState(noFlags);
  const [operations, setOperations] = useState<Enrichment["operations"]>({});
  const [cards, setCards] = useState<Enrichment["cards"]>({});
  const gathered = useRef<ReadonlyMap<string, GatheredBookData> | undefined>(undefined);

  const start = useCallback((key: FlowKey, books: BookGroup[], force: boolean) => {
    const ctx: FlowContext = {
      ...defaultServices,
      config,
      force,
      toast,
      update: (fn) => setGroups(fn),
      setFlag: (k, on) => setFlags((f) => ({ ...f, [k]: on })),
      setOperation: (type, fn) => setOperations(setEntry<ItemOperation, OperationProgress>(fn, type)),
      setCard: (type, fn) => setCards(setEntry<BatchType, BatchProgress>(fn, type)),
      gathered,
    };
    return FLOWS[key](ctx, books);
  }, [config, setGroups, toast]);

  const running = useMemo(() => FLOW_KEYS.some((k) => flags[k]), [flags]);
  return { flags, running, operations, cards, start };
}
