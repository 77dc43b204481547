// A modal dialog frame. Convention for dialogs that hold a form: focus moves to the first field
// (or the element named by `initialFocus`) on open, Tab and Shift+Tab stay inside, Escape calls
// onEscape, a press on the backdrop does nothing (so a stray click never loses edits), and focus
// returns to the element that had it before the dialog opened.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

const FOCUSABLE = "input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), [tabindex='0']";

interface Props {
  labelledBy: string;
  className?: string;
  onEscape(): void;
  /** A CSS selector inside the dialog to focus on open; else the first field or button. */
  initialFocus?: string;
  children: ReactNode;
}

export function ModalFrame({ labelledBy, className, onEscape, initialFocus, children }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(null);

  useLayoutEffect(() => {
    opener.current = document.activeElement;
    const target = (initialFocus && box.current?.querySelector<HTMLElement>(initialFocus))
      || box.current?.querySelector<HTMLElement>(FOCUSABLE);
    target?.focus();
  }, []);

  useEffect(() => () => {
    const back = opener.current;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
      return;
    }
    if (e.key !== "Tab") return;
    const focusable = [...(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="modal-backdrop">
      <div ref={box} className={`modal ${className ?? ""}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy}
        onKeyDown={onKeyDown}>
        {children}
      </div>
    </div>
  );
}
