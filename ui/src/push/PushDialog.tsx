import { useId, useMemo, useState } from "react";
import { AlertTriangle, Loader2, X } from "lucide-react";
import { ModalFrame } from "../controls/ModalFrame";
import "../editor/editor.css";
import type { BookGroup } from "../types";
import type { LoadProgress } from "../progress/operationPanel";
import { PushChanges } from "./PushChanges";
import { confirmPhrase, isConfirmed, pushSummary } from "./pushPlan";
import { PushReport } from "./PushReport";
import type { PushReport as Report } from "./pushReport";

interface Props {
  list: BookGroup[];
  /** The whole library (names known anywhere in it are never split); the list when absent. */
  library?: BookGroup[];
  pushing: boolean;
  sent: { done: number; total: number } | null;
  /** The imports step's progress (books done of all) while it runs. */
  progress?: LoadProgress;
  /** What the push did, once it is over and some books were not updated. */
  report?: Report | null;
  onClose(): void;
  onConfirm(): void;
  /** Stops the running push. */
  onStop?(): void;
  /** Selects exactly these books (those not updated). */
  onSelect?(ids: string[]): void;
}

/**
 * "Push to AudiobookShelf": the summary of the push list, the typed confirmation from 100 books
 * on, and the push button. Escape and the close button close it at any time (a confirmed push
 * goes on); a press outside does nothing.
 */
export function PushDialog({ list, library, pushing, sent, progress, report, onClose, onConfirm, onStop, onSelect }: Props) {
  const s = useMemo(() => pushSummary(list, library ?? list), [list, library]);
  // Books with a baseline show old → new values; a book never pushed shows the new values only.
  const baselined = useMemo(() => new Set(list.filter((b) => b.loaded).map((b) => b.id)), [list]);
  const [typed, setTyped] = useState("");
  const headingId = useId();
  const fieldId = useId();
  const phrase = confirmPhrase(s.books);
  const ready = s.books > 0 && isConfirmed(s.books, typed) && !pushing;
  const counts: Array<[number, string]> = [
    [s.titles, "title updates"], [s.authors, "author updates"], [s.narrators, "narrator updates"],
    [s.genres, "genre updates"], [s.covers, "covers"],
  ];

  const push = () => {
    if (!ready) return;
    setTyped("");
    onConfirm();
  };

  return (
    <ModalFrame labelledBy={headingId} className="push-dialog" onEscape={onClose} initialFocus={phrase ? "input" : ".push-cancel"}>
      <div className="modal-head">
        <div>
          <h2 id={headingId}>Push to AudiobookShelf</h2>
          <div className="modal-sub">Review changes before pushing</div>
        </div>
        <button type="button" className="btn btn-icon btn-ghost" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="push-summary">
        <p className="push-count"><strong>{s.books}</strong> {s.books === 1 ? "book" : "books"} will be pushed</p>
        <ul className="push-figures">
          {counts.filter(([n]) => n > 0).map(([n, label]) => <li key={label}>{n} {n === 1 ? label.replace(/s$/, "") : label}</li>)}
        </ul>
        {s.unchanged > 0 && (
          <p className="push-unchanged">
            {s.books === 0
              ? "Nothing to push: the server already holds every value of the selected books."
              : `${s.unchanged} selected ${s.unchanged === 1 ? "book has" : "books have"} nothing to change and will not be sent.`}
          </p>
        )}
      </div>
      <PushChanges changes={s.changes} known={baselined} />
      {s.lowConfidence > 0 && (
        <div className="push-warning" role="note">
          <h3><AlertTriangle size={14} aria-hidden="true" /> {s.lowConfidence === 1 ? "1 book has low confidence" : `${s.lowConfidence} books have low confidence`}</h3>
          <p>Consider reviewing these before pushing:</p>
          <ul>
            {s.lowListed.map((b, i) => (
              <li key={i} dir="auto"><span aria-hidden="true">● </span>{b.title} ({b.overall}%)</li>
            ))}
          </ul>
          {s.lowConfidence > s.lowListed.length && <p>...and {s.lowConfidence - s.lowListed.length} more</p>}
        </div>
      )}
      <p className="push-note">
        <strong>Note:</strong> This will update metadata on your AudiobookShelf server.
        {s.covers > 0 && ` ${s.covers === 1 ? "1 cover you set is" : `${s.covers} covers you set are`} uploaded.`}
      </p>
      {phrase && (
        <div className="push-typed">
          <label htmlFor={fieldId}>Type <code>{phrase}</code> to confirm:</label>
          <input id={fieldId} className="input" type="text" value={typed} placeholder={phrase} autoComplete="off" spellCheck={false}
            disabled={pushing} onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => { if (e.key === "Enter") push(); }} />
        </div>
      )}
      <div role="status" className="push-status">
        {pushing && sent
          ? `Sent ${sent.done} of ${sent.total} books with files`
          : pushing && progress && progress.total > 0
            ? `Pushed ${progress.current} of ${progress.total} books`
            : pushing ? "Pushing..." : ""}
      </div>
      {report && <PushReport report={report} onSelect={(ids) => onSelect?.(ids)} />}
      <div className="editor-actions">
        {/* One button throughout, so focus on it survives the change of its role. */}
        <button type="button" className="btn push-cancel" onClick={pushing ? onStop : onClose}>
          {pushing ? "Stop push" : report ? "Close" : "Cancel"}
        </button>
        {!report && (
          <button type="button" className="btn btn-primary" aria-disabled={!ready} onClick={push}>
            {pushing ? <><Loader2 className="spin" size={14} aria-hidden="true" /> Pushing...</> : "Push to ABS"}
          </button>
        )}
      </div>
    </ModalFrame>
  );
}
