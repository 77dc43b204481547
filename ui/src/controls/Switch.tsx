import { useId } from "react";
import { InfoTip, useInfoTip } from "./InfoTip";

interface Props {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The info tip after the label, tied to the switch. */
  tooltip?: string;
  dimmed?: boolean;
}

/** An on/off switch with its visible label as its accessible name. */
export function Switch({ label, checked, onChange, disabled, tooltip, dimmed }: Props) {
  const id = useId();
  const tip = useInfoTip();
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
        {...(tooltip ? tip.control : {})}
      >
        <span className="switch-knob" />
      </button>
      <label htmlFor={id} className={dimmed ? "switch-label dimmed" : "switch-label"}>
        {label}
      </label>
      {tooltip && <InfoTip link={tip} text={tooltip} />}
    </span>
  );
}
