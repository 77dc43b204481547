import { createPortal } from "react-dom";
import type { BookGroup } from "../types";
import { pendingChanges } from "./bookRules";

const SHOWN = 5;

/** The popup of a row's pending changes, centred under the dot it belongs to. */
export function PendingPreview({ book, x, y }: { book: BookGroup; x: number; y: number }) {
  const changes = pendingChanges(book);
  if (changes.length === 0) return null;
  const side = (v: string) => (v ? v : "(empty)");
  return createPortal(
    <div className="pending-preview" role="tooltip" style={{ left: x, top: y }}>
      <div className="pending-heading">Pending Changes Preview</div>
      <ul>
        {changes.slice(0, SHOWN).map((c) => (
          <li key={c.field}>
            <span className="pending-field">{c.field}:</span> {side(c.old)} <span aria-hidden="true">→</span>
            <span className="sr-only"> to </span> {side(c.new)}
          </li>
        ))}
      </ul>
      {changes.length > SHOWN && <div className="pending-more">+{changes.length - SHOWN} more changes...</div>}
      <div className="pending-footer">Click to view full details</div>
    </div>,
    document.body,
  );
}
