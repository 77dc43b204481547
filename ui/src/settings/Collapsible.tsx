import type { ReactNode } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { InfoTip, useInfoTip } from "../controls/InfoTip";

interface Props {
  title: string;
  tooltip: string;
  open: boolean;
  onToggle: () => void;
  /** Shown in the header after the title, for example a count. */
  summary?: string;
  children: ReactNode;
}

/**
 * A section of the Settings page that opens and closes from its header: a heading holding the
 * toggle button (the disclosure pattern), the tip tied to that button.
 */
export function Collapsible({ title, tooltip, open, onToggle, summary, children }: Props) {
  const bodyId = `section-${title.replace(/\W+/g, "-").toLowerCase()}`;
  const tip = useInfoTip();
  return (
    <section className="card collapsible" aria-label={title}>
      <div className="collapsible-head">
        <h2 className="collapsible-heading">
          <button type="button" className="collapsible-toggle" aria-expanded={open} aria-controls={bodyId} onClick={onToggle}
            {...tip.control}>
            <span className="collapsible-title">{title}</span>
            {summary && <span className="collapsible-summary">{summary}</span>}
            {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
          </button>
        </h2>
        <InfoTip link={tip} text={tooltip} />
      </div>
      {open && (
        <div className="collapsible-body" id={bodyId}>
          {children}
        </div>
      )}
    </section>
  );
}
