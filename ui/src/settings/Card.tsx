import { useId, type ReactNode } from "react";
import { InfoTip } from "../controls/InfoTip";

/** A titled card of the Settings page; the title's info tip describes the card. */
export function Card({ title, tooltip, children }: { title: string; tooltip: string; children: ReactNode }) {
  const titleId = useId();
  const tipId = useId();
  return (
    <section className="card" aria-labelledby={titleId} aria-describedby={tipId}>
      <h2 className="card-title">
        <span id={titleId}>{title}</span>
        <InfoTip id={tipId} text={tooltip} />
      </h2>
      {children}
    </section>
  );
}
