// Info tips. Convention for every page: a tip explains one control and is tied to it with
// `aria-describedby` (useInfoTip gives the props to spread on the control), so a screen reader
// reads it with the control and the tip adds no Tab stop of its own. The box opens while the
// pointer rests on the icon or on the box, and while its control has focus; Escape closes it.
// It is placed by placeTip: under the icon, never over its control, inside the window.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type FocusEvent, type RefObject } from "react";
import { Info } from "lucide-react";
import { placeTip } from "./tipPlacement";

/** How long the box stays after the pointer leaves, so that it can move from icon to box. */
const CLOSE_DELAY_MS = 150;

export interface InfoTipLink {
  id: string;
  focused: boolean;
  controlRef: RefObject<HTMLElement | null>;
  /** Spread on the explained control. */
  control: {
    ref: (el: HTMLElement | null) => void;
    "aria-describedby": string;
    onFocus: (e: FocusEvent<HTMLElement>) => void;
    onBlur: () => void;
  };
}

// Focus by keyboard (or into a text field) opens the tip; a mouse click on a button does not.
function keyboardFocus(el: HTMLElement): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return true;
  }
}

/** Links a tip to the control it explains. */
export function useInfoTip(): InfoTipLink {
  const id = useId();
  const [focused, setFocused] = useState(false);
  const controlRef = useRef<HTMLElement | null>(null);
  const ref = useCallback((el: HTMLElement | null) => {
    controlRef.current = el;
  }, []);
  return {
    id,
    focused,
    controlRef,
    control: { ref, "aria-describedby": id, onFocus: (e) => setFocused(keyboardFocus(e.currentTarget)), onBlur: () => setFocused(false) },
  };
}

interface Props {
  text: string;
  /** The control the tip explains; without one the caller ties `id` to what it explains. */
  link?: InfoTipLink;
  id?: string;
}

/** The info icon and its floating box. */
export function InfoTip({ text, link, id }: Props) {
  const ownId = useId();
  const boxId = link?.id ?? id ?? ownId;
  const [hovered, setHovered] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const iconRef = useRef<HTMLSpanElement>(null);
  const boxRef = useRef<HTMLSpanElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const focused = link?.focused ?? false;
  const open = (hovered || focused) && !dismissed;

  useEffect(() => () => clearTimeout(closeTimer.current), []);
  // Closed by Escape, it stays closed until the pointer and the focus have both left.
  useEffect(() => {
    if (!hovered && !focused) setDismissed(false);
  }, [hovered, focused]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setDismissed(true);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  const place = useCallback(() => {
    const icon = iconRef.current;
    const box = boxRef.current;
    if (!icon || !box) return;
    const r = icon.getBoundingClientRect();
    const control = link?.controlRef.current?.getBoundingClientRect();
    setPosition(
      placeTip(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: box.offsetWidth, height: box.offsetHeight },
        { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
        control && { left: control.left, top: control.top, width: control.width, height: control.height },
      ),
    );
  }, [link?.controlRef]);

  useLayoutEffect(() => {
    if (!open) {
      setPosition(null);
      return;
    }
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, place]);

  const enter = () => {
    clearTimeout(closeTimer.current);
    setHovered(true);
  };
  const leave = () => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setHovered(false), CLOSE_DELAY_MS);
  };

  return (
    <span className="info-tip" onMouseEnter={enter} onMouseLeave={leave}>
      <span className="info-tip-icon" ref={iconRef} aria-hidden="true">
        <Info size={14} />
      </span>
      <span
        role="tooltip"
        id={boxId}
        ref={boxRef}
        className="info-tip-box"
        hidden={!open}
        style={position ? { left: position.left, top: position.top } : { visibility: "hidden" }}
      >
        {text}
      </span>
    </span>
  );
}
