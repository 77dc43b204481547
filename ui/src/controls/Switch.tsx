import { useId, type ReactNode } from "react";

interface Props {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** Shown after the label, outside it (for example an info tip). */
  after?: ReactNode;
  dimmed?: boolean;
}

/** An on/off switch with its visible label as its accessible name. */
export function Switch({ label, checked, onChange, disabled, after, dimmed }: Props) {
  const id = useId();
  return (
    <span className="switch-row">
      <button
        type="button"
        role="switch"
        id={id}
        aria-checked={checked}
        disabled={disabled}
        className={checked ? "switch switch-on" : "switch"}
        onClick={() => onChange(!checked)}
      >
        <span className="switch-knob" />
      </button>
      <label htmlFor={id} className={dimmed ? "switch-label dimmed" : "switch-label"}>
        {label}
      </label>
      {after}
    </span>
  );
}
