import type { MemberChange } from "./changedFields";
import type { PushSummary } from "./pushPlan";

/** Books named one by one in the dialog, each with its values; the rest are counted. */
export const BOOKS_LISTED = 50;

const listOf = (v: unknown): string[] | null => (Array.isArray(v) ? v.map(String) : null);
const textOf = (v: unknown): string => (v === null || v === undefined || v === "" ? "(none)" : typeof v === "boolean" ? (v ? "yes" : "no") : String(v));

/** One member's change as the dialog words it: lists by what they gain and lose, values old → new
 * (a book never pushed shows only the new value: the server's is not known to the page). */
export function changeText(c: MemberChange, known: boolean): string {
  const now = listOf(c.new);
  if (now) {
    if (!known) return now.length > 0 ? now.join(", ") : "(none)";
    const was = listOf(c.old) ?? [];
    const added = now.filter((x) => !was.includes(x));
    const removed = was.filter((x) => !now.includes(x));
    const parts = [];
    if (added.length > 0) parts.push(`+ ${added.join(", ")}`);
    if (removed.length > 0) parts.push(`− ${removed.join(", ")}`);
    if (parts.length === 0) parts.push(`reordered: ${now.join(", ")}`);
    return parts.join("; ");
  }
  return known ? `${textOf(c.old)} → ${textOf(c.new)}` : textOf(c.new);
}

/** The push dialog's list: each book it sends, the fields with their values, its cover upload. */
export function PushChanges({ changes, known }: { changes: PushSummary["changes"]; known: ReadonlySet<string> }) {
  if (changes.length === 0) return null;
  return (
    <ul className="push-changes" aria-label="Changes per book">
      {changes.slice(0, BOOKS_LISTED).map((c) => (
        <li key={c.id}>
          <span className="push-book" dir="auto">{c.name}</span>
          <ul className="push-values">
            {c.values.map((v) => (
              <li key={v.name} dir="auto">
                <span className="push-field">{v.name}</span>: {changeText(v, known.has(c.id))}
                {!known.has(c.id) && " (sent where the server's value differs)"}
              </li>
            ))}
            {c.cover && <li><span className="push-field">cover</span>: the cover you set is uploaded</li>}
          </ul>
        </li>
      ))}
      {changes.length > BOOKS_LISTED && <li>...and {changes.length - BOOKS_LISTED} more</li>}
    </ul>
  );
}
