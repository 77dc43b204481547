import { Check } from "lucide-react";
import { BATCH_CARDS, batchBar, isDone, timeText, type BatchProgress, type BatchType } from "./batchCard";
import { SymbolText, spokenText } from "./symbols";
import { useElapsedSeconds } from "./useElapsedSeconds";

/** The progress card of one consolidated run; nothing while its total is not known. */
export function BatchProgressCard({ type, progress }: { type: BatchType; progress: BatchProgress }) {
  const hasTotal = progress.total > 0;
  const done = isDone(progress);
  const elapsed = useElapsedSeconds(hasTotal, done);
  if (!hasTotal) return null;

  const { icon, label } = BATCH_CARDS[type];
  const heading = `${icon} ${label}: ${progress.current} of ${progress.total}`;
  const bar = batchBar(progress);
  return (
    <section className={`batch-card batch-${type}`} aria-label={spokenText(heading)}>
      <div className="batch-head">
        <span className="batch-heading"><SymbolText text={heading} /></span>
        {progress.success > 0 && <span className="op-counter ok"><span aria-hidden="true">✓</span> {progress.success}<span className="sr-only"> succeeded</span></span>}
        {progress.failed > 0 && <span className="op-counter bad"><span aria-hidden="true">✗</span> {progress.failed}<span className="sr-only"> failed</span></span>}
        <span className="batch-time">
          {done && <Check size={14} aria-hidden="true" />}
          {timeText(progress, elapsed)}
        </span>
      </div>
      <div className="bar" role="progressbar" aria-label={spokenText(heading)} aria-valuemin={0} aria-valuemax={progress.total}
        aria-valuenow={progress.current}>
        {bar.kind === "pulse" ? (
          <div className="bar-fill bar-pulse" style={{ width: "100%", opacity: 0.4 }} />
        ) : (
          <div className="bar-fill" style={{ width: `${bar.percent}%` }} />
        )}
      </div>
      {!done && progress.currentBook ? <div className="op-line">{progress.currentBook}</div> : null}
    </section>
  );
}
