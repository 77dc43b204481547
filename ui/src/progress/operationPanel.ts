// The texts of the operation progress panel, one row per kind of operation.
import { formatDuration } from "./time";

export type OperationType =
  | "load" | "tags" | "descriptions" | "titles" | "subtitles" | "authors" | "years" | "age"
  | "enrichment" | "dna";

/** The order in which running panels are stacked on the Library page. */
export const OPERATION_ORDER: readonly OperationType[] = [
  "load", "tags", "descriptions", "titles", "subtitles", "authors", "years", "age", "enrichment", "dna",
];

/** Progress of the individual operations and of the enrichment run. */
export interface OperationProgress {
  current: number;
  total: number;
  currentBook?: string;
  success?: number;
  failed?: number;
  fixed?: number;
  skipped?: number;
}

/** Progress of loading the library and of the push. */
export interface LoadProgress {
  current: number;
  total: number;
  currentFile: string;
  startTime: number;
  filesPerSecond: number;
  covers_found: number;
}

type CounterField = "success" | "failed" | "fixed" | "skipped";

interface PanelText {
  heading(current: number, total: number): string;
  counters: ReadonlyArray<{ field: CounterField; text: (n: number) => string }>;
  /** "{percent}% complete" or "{percent}%" */
  long: boolean;
  /** The label before the current line, or none. */
  lead: string;
}

const fixedSkippedFailed = [
  { field: "fixed", text: (n: number) => `✓ ${n} fixed` },
  { field: "skipped", text: (n: number) => `○ ${n} OK` },
  { field: "failed", text: (n: number) => `✗ ${n} failed` },
] as const;
const doneFailed = [
  { field: "success", text: (n: number) => `✓ ${n} done` },
  { field: "failed", text: (n: number) => `✗ ${n} failed` },
] as const;

export const PANEL_TEXT: Record<OperationType, PanelText> = {
  load: { heading: (c, t) => `Scanning ${c} of ${t} files`, counters: [], long: true, lead: "Processing:" },
  tags: { heading: (c, t) => `🤖 GPT Assigning Tags: ${c} of ${t} books`, counters: doneFailed, long: true, lead: "Processing:" },
  descriptions: {
    heading: (c, t) => `📝 GPT Fixing Descriptions: ${c} of ${t} books`, counters: fixedSkippedFailed, long: true, lead: "Processing:",
  },
  titles: {
    heading: (c, t) => `Fixing Titles: ${c} of ${t}`,
    counters: [
      { field: "success", text: (n) => `✓ ${n} fixed` },
      { field: "failed", text: (n) => `✗ ${n} failed` },
    ],
    long: false,
    lead: "",
  },
  subtitles: { heading: (c, t) => `Fixing Subtitles: ${c} of ${t}`, counters: fixedSkippedFailed, long: false, lead: "" },
  authors: { heading: (c, t) => `Fixing Authors: ${c} of ${t}`, counters: fixedSkippedFailed, long: false, lead: "" },
  years: { heading: (c, t) => `Fixing Years: ${c} of ${t}`, counters: fixedSkippedFailed, long: false, lead: "" },
  age: {
    heading: (c, t) => `🔍 Looking up Age Ratings: ${c} of ${t}`,
    counters: [
      { field: "success", text: (n) => `✓ ${n} found` },
      { field: "failed", text: (n) => `✗ ${n} failed` },
    ],
    long: false,
    lead: "",
  },
  enrichment: { heading: (c, t) => `⚡ Run All Enrichment: ${c} of ${t}`, counters: doneFailed, long: false, lead: "Status:" },
  dna: { heading: (c, t) => `🧬 Generating BookDNA: ${c} of ${t}`, counters: doneFailed, long: false, lead: "Processing:" },
};

/**
 * current / total as a whole percentage, halves rounded up. Multiplying before dividing keeps
 * an exact half exact (23 of 40 is 57.5 %, shown as 58 %, not 57).
 */
export function percentDone(current: number, total: number): number {
  return total > 0 ? Math.round((current * 100) / total) : 0;
}

/** The bar's width in percent: the exact share done, at least 2. */
export function barWidth(current: number, total: number): number {
  return total > 0 ? Math.max(2, (current * 100) / total) : 2;
}

/** The counters to show, each only when above zero. */
export function counterTexts(type: OperationType, p: OperationProgress): string[] {
  return PANEL_TEXT[type].counters.flatMap(({ field, text }) => {
    const n = p[field] ?? 0;
    return n > 0 ? [text(n)] : [];
  });
}

/** The load/push estimate: the remaining files at the reported rate, if there is one. */
export function etaText(p: Pick<LoadProgress, "current" | "total" | "filesPerSecond">): string {
  if (!(p.filesPerSecond > 0)) return "Calculating...";
  return formatDuration(Math.max(0, p.total - p.current) / p.filesPerSecond);
}
