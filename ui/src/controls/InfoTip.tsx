import { useId, useState } from "react";
import { Info } from "lucide-react";

/** An info icon whose text floats centred under it while hovered or focused. */
export function InfoTip({ topic, text }: { topic: string; text: string }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <span className="info-tip">
      <button
        type="button"
        className="info-tip-icon"
        aria-label={`About ${topic}`}
        aria-describedby={id}
        onMouseEnter={() => setOpen(true)}
        onMouseLeave={() => setOpen(false)}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
      >
        <Info size={14} aria-hidden="true" />
      </button>
      <span role="tooltip" id={id} className="info-tip-box" hidden={!open}>
        {text}
      </span>
    </span>
  );
}
