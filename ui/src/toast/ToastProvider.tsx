import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ToastType } from "../types";
import {
  DEFAULT_TOAST_MS, TOAST_TRANSITION_MS, ToastContext, type ToastApi, type ToastEntry,
} from "./ToastContext";
import { ToastView } from "./ToastView";

/**
 * Holds the toasts and their timers. A toast shows on the next animation frame; its duration
 * runs from that moment; dismissing plays the exit before the toast is removed.
 */
export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ToastEntry[]>([]);
  const nextId = useRef(1);
  const frames = useRef(new Map<number, number>());
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const leaving = useRef(new Set<number>());
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const frameMap = frames.current;
    const timerMap = timers.current;
    return () => {
      alive.current = false;
      frameMap.forEach((f) => cancelAnimationFrame(f));
      timerMap.forEach((t) => clearTimeout(t));
      frameMap.clear();
      timerMap.clear();
    };
  }, []);

  const dismiss = useCallback((id: number) => {
    if (leaving.current.has(id)) return;
    leaving.current.add(id);
    const frame = frames.current.get(id);
    if (frame !== undefined) cancelAnimationFrame(frame);
    frames.current.delete(id);
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    setToasts((list) => list.map((t) => (t.id === id ? { ...t, phase: "leaving" } : t)));
    timers.current.set(
      id,
      setTimeout(() => {
        timers.current.delete(id);
        leaving.current.delete(id);
        if (alive.current) setToasts((list) => list.filter((t) => t.id !== id));
      }, TOAST_TRANSITION_MS),
    );
  }, []);

  const show = useCallback(
    (type: ToastType, title = "", message = "", duration = DEFAULT_TOAST_MS): number => {
      const id = nextId.current++;
      setToasts((list) => [...list, { id, type, title, message, duration, phase: "entering" }]);
      frames.current.set(
        id,
        requestAnimationFrame(() => {
          frames.current.delete(id);
          if (!alive.current || leaving.current.has(id)) return;
          setToasts((list) => list.map((t) => (t.id === id ? { ...t, phase: "shown" } : t)));
          if (duration > 0) timers.current.set(id, setTimeout(() => dismiss(id), duration));
        }),
      );
      return id;
    },
    [dismiss],
  );

  const api = useMemo<ToastApi>(
    () => ({
      success: (title, message, duration) => show("success", title, message, duration),
      error: (title, message, duration) => show("error", title, message, duration),
      warning: (title, message, duration) => show("warning", title, message, duration),
      info: (title, message, duration) => show("info", title, message, duration),
      dismiss,
    }),
    [show, dismiss],
  );

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="toast-stack" aria-live="polite">
        {toasts.map((t) => (
          <ToastView key={t.id} toast={t} onClose={() => dismiss(t.id)} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}
