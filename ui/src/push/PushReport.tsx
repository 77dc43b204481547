import { useEffect, useRef } from "react";
import type { PushReport as Report } from "./pushReport";

/** Books named one by one in the report; the rest are counted. */
const LISTED = 200;

interface Props {
  report: Report;
  /** Selects exactly the books that were not updated (the dialog then closes). */
  onSelect(ids: string[]): void;
}

/** The end of a push in the push dialog: the counts, every book not updated and why, and a way to select those books again. */
export function PushReport({ report, onSelect }: Props) {
  const n = report.notUpdated.length;
  const list = useRef<HTMLUListElement>(null);
  // The push button is gone once the report shows: focus moves to the list of books not updated.
  useEffect(() => {
    list.current?.focus();
  }, [report]);
  return (
    <div className="push-report">
      <p className="push-headline">{report.headline}</p>
      {n > 0 && (
        <>
          <ul ref={list} className="push-not-updated" aria-label="Books not updated" tabIndex={0}>
            {report.notUpdated.slice(0, LISTED).map((b) => (
              <li key={b.id}><span className="push-book" dir="auto">{b.name}</span>: {b.reason}</li>
            ))}
            {n > LISTED && <li>...and {n - LISTED} more</li>}
          </ul>
          <button type="button" className="btn" onClick={() => onSelect(report.notUpdated.map((b) => b.id))}>
            {n === 1 ? "Select this book to try again" : `Select these ${n} books to try again`}
          </button>
        </>
      )}
    </div>
  );
}
