import type { KeyboardEvent, RefObject } from "react";
import type { LucideIcon } from "lucide-react";

interface Props {
  id: string;
  label: string;
  icon: LucideIcon;
  active: boolean;
  controls: string;
  /** A dot and a spoken note after the label, e.g. for unsaved changes. */
  note?: string;
  buttonRef?: RefObject<HTMLButtonElement>;
  onSelect: () => void;
  onKeyDown: (e: KeyboardEvent<HTMLButtonElement>) => void;
}

/** One of the header's rounded tab buttons; only the active one is a Tab stop. */
export function TabButton({ id, label, icon: Icon, active, controls, note, buttonRef, onSelect, onKeyDown }: Props) {
  return (
    <button
      type="button"
      role="tab"
      id={`tab-${id}`}
      ref={buttonRef}
      aria-selected={active}
      aria-controls={controls}
      tabIndex={active ? 0 : -1}
      className={active ? "tab tab-active" : "tab"}
      onClick={onSelect}
      onKeyDown={onKeyDown}
    >
      <Icon size={16} aria-hidden="true" />
      {label}
      {note && (
        <>
          <span className="tab-dot" aria-hidden="true" />
          <span className="sr-only">, {note}</span>
        </>
      )}
    </button>
  );
}
