import type { ReactNode } from "react";
import { InfoTip } from "../controls/InfoTip";

/** A titled card of the Settings page with the title's info tip. */
export function Card({ title, tooltip, children }: { title: string; tooltip: string; children: ReactNode }) {
  return (
    <section className="card" aria-label={title}>
      <h2 className="card-title">
        {title}
        <InfoTip topic={title} text={tooltip} />
      </h2>
      {children}
    </section>
  );
}
