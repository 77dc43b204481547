import { useId } from "react";
import { InfoTip, useInfoTip } from "./InfoTip";

interface Props {
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  tooltip?: string;
  masked?: boolean;
}

/** A labelled pill-shaped text input; masked inputs hide what is typed. */
export function TextField({ label, value, onChange, placeholder, tooltip, masked }: Props) {
  const id = useId();
  const tip = useInfoTip();
  return (
    <div className="field">
      <div className="field-label">
        <label htmlFor={id}>{label}</label>
        {tooltip && <InfoTip link={tip} text={tooltip} />}
      </div>
      <input
        id={id}
        className="input"
        type={masked ? "password" : "text"}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        {...(tooltip ? tip.control : {})}
      />
    </div>
  );
}
