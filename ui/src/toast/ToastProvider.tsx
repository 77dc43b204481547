import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ToastType } from "../types";
import {
  DEFAULT_TOAST_MS, TOAST_TRANSITION_MS, ToastContext, type ToastApi, type ToastEntry,
} from "./ToastContext";
import { ToastView } from "./ToastView";

/** Gap kept between the toasts and the page content the frame lifts above them. */
const RESERVE_GAP_PX = 8;

/**
 * Holds the toasts and their timers. A toast shows on the next animation frame; its duration
 * runs from that moment and stands still while the pointer or focus is on the stack; an error
 * toast without a duration stays until dismissed; dismissing plays the exit before the toast is
 * removed. Screen readers hear each toast once, from two hidden live regions (errors assertive,
 * the rest polite); the visible toasts carry no live role. While toasts show, their height is
 * published as the CSS variable --toast-reserve so that pages keep their bottom controls clear.
 */
export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ToastEntry[]>([]);
  const nextId = useRef(1);
  const frames = useRef(new Map<number, number>());
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const clocks = useRef(new Map<number, { remaining: number; started: number }>());
  const paused = useRef(false);
  const leaving = useRef(new Set<number>());
  const alive = useRef(true);
  const stack = useRef<HTMLDivElement>(null);
  // The failure toasts still up, by the run they report on.
  const runFailures = useRef(new Map<string, number[]>());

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
      document.documentElement.style.removeProperty("--toast-reserve");
    };
  }, []);

  useLayoutEffect(() => {
    const h = stack.current?.offsetHeight ?? 0;
    document.documentElement.style.setProperty("--toast-reserve", toasts.length > 0 && h > 0 ? `${h + RESERVE_GAP_PX}px` : "0px");
  }, [toasts]);

  const dismiss = useCallback((id: number) => {
    if (leaving.current.has(id)) return;
    leaving.current.add(id);
    clocks.current.delete(id);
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

  // Starts the rest of a toast's time, unless the stack is paused.
  const arm = useCallback(
    (id: number) => {
      const clock = clocks.current.get(id);
      if (!clock || paused.current) return;
      clock.started = Date.now();
      timers.current.set(id, setTimeout(() => dismiss(id), clock.remaining));
    },
    [dismiss],
  );

  const pause = useCallback(() => {
    if (paused.current) return;
    paused.current = true;
    const now = Date.now();
    clocks.current.forEach((clock, id) => {
      const timer = timers.current.get(id);
      if (timer === undefined) return;
      clearTimeout(timer);
      timers.current.delete(id);
      clock.remaining = Math.max(0, clock.remaining - (now - clock.started));
    });
  }, []);

  const resume = useCallback(() => {
    if (!paused.current) return;
    paused.current = false;
    clocks.current.forEach((_, id) => arm(id));
  }, [arm]);

  const show = useCallback(
    (type: ToastType, title = "", message = "", duration?: number, run?: string): number => {
      const id = nextId.current++;
      if (run !== undefined) {
        for (const earlier of runFailures.current.get(run) ?? []) dismiss(earlier);
        runFailures.current.set(run, type === "error" ? [id] : []);
      }
      const lasts = duration ?? (type === "error" ? 0 : DEFAULT_TOAST_MS);
      setToasts((list) => [...list, { id, type, title, message, duration: lasts, phase: "entering" }]);
      frames.current.set(
        id,
        requestAnimationFrame(() => {
          frames.current.delete(id);
          if (!alive.current || leaving.current.has(id)) return;
          setToasts((list) => list.map((t) => (t.id === id ? { ...t, phase: "shown" } : t)));
          if (lasts > 0) {
            clocks.current.set(id, { remaining: lasts, started: Date.now() });
            arm(id);
          }
        }),
      );
      return id;
    },
    [arm, dismiss],
  );

  const api = useMemo<ToastApi>(
    () => ({
      success: (title, message, duration, run) => show("success", title, message, duration, run),
      error: (title, message, duration, run) => show("error", title, message, duration, run),
      warning: (title, message, duration, run) => show("warning", title, message, duration, run),
      info: (title, message, duration, run) => show("info", title, message, duration, run),
      dismiss,
    }),
    [show, dismiss],
  );

  const spoken = (errors: boolean) =>
    toasts
      .filter((t) => (t.type === "error") === errors)
      .map((t) => <p key={t.id}>{[t.title, t.message].filter(Boolean).join(". ")}</p>);

  return (
    <ToastContext.Provider value={api}>
      {children}
      {/* The toasts and their announcers form one named landmark, so nothing of them sits
          outside a landmark. */}
      <section aria-label="Notifications">
        <div className="toast-stack" ref={stack} onMouseEnter={pause} onMouseLeave={resume} onFocus={pause} onBlur={resume}>
          {toasts.map((t) => (
            <ToastView key={t.id} toast={t} onClose={() => dismiss(t.id)} />
          ))}
        </div>
        <div className="sr-only" role="status" data-testid="toast-announcer">{spoken(false)}</div>
        <div className="sr-only" role="alert" data-testid="toast-alerts">{spoken(true)}</div>
      </section>
    </ToastContext.Provider>
  );
}
