import type { LucideIcon } from "lucide-react";

interface Props {
  id: string;
  label: string;
  icon: LucideIcon;
  active: boolean;
  controls: string;
  onSelect: () => void;
}

/** One of the header's rounded tab buttons. */
export function TabButton({ id, label, icon: Icon, active, controls, onSelect }: Props) {
  return (
    <button
      type="button"
      role="tab"
      id={`tab-${id}`}
      aria-selected={active}
      aria-controls={controls}
      className={active ? "tab tab-active" : "tab"}
      onClick={onSelect}
    >
      <Icon size={16} aria-hidden="true" />
      {label}
    </button>
  );
}
