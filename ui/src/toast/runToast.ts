// How the end of a run over many books is told in a toast: green only when no book failed, a
// warning while fewer than half failed, and an error (never "Complete") once half or more did.
import type { ToastType } from "../types";

export interface RunToast {
  type: Extract<ToastType, "success" | "warning" | "error">;
  title: string;
}

/**
 * The toast type and title for a run named `label` over `total` books of which `failed` failed;
 * `doneTitle` is its title when all went well ("Classification Complete").
 */
export function runToast(label: string, doneTitle: string, failed: number, total: number): RunToast {
  if (failed <= 0) return { type: "success", title: doneTitle };
  if (failed >= total) return { type: "error", title: `${label} Failed` };
  if (failed * 2 >= total) return { type: "error", title: `${label}: most books failed` };
  return { type: "warning", title: doneTitle };
}
