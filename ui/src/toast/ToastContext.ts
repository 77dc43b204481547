// Notification toasts: the four kinds each take (title, message, duration in ms) and return the
// new toast's id; duration 0 keeps the toast until it is dismissed, and so does an error toast
// given no duration. Timed toasts stand still while the pointer or focus is on them.
import { createContext, useContext } from "react";
import type { ToastType } from "../types";

export const DEFAULT_TOAST_MS = 5000;
/** Length of the enter and of the exit animation. */
export const TOAST_TRANSITION_MS = 200;

/**
 * `run` names the run the toast reports on: a later toast of the same run replaces the run's
 * earlier failure toast, so that a failure does not stay beside the run's later result.
 */
export type ShowToast = (title?: string, message?: string, duration?: number, run?: string) => number;

export interface ToastApi {
  success: ShowToast;
  error: ShowToast;
  warning: ShowToast;
  info: ShowToast;
  dismiss(id: number): void;
}

export interface ToastEntry {
  id: number;
  type: ToastType;
  title: string;
  message: string;
  duration: number;
  /** entering until the next animation frame, leaving during the exit animation */
  phase: "entering" | "shown" | "leaving";
}

export const ToastContext = createContext<ToastApi | null>(null);

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used within a ToastProvider");
  return api;
}
