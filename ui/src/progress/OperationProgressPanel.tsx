import { Loader2 } from "lucide-react";
import { SymbolText, spokenText } from "./symbols";
import {
  PANEL_TEXT, barWidth, counterTexts, etaText, percentDone,
  type LoadProgress, type OperationProgress, type OperationType,
} from "./operationPanel";

export type OperationPanelProps =
  | { type: "load"; progress: LoadProgress; onCancel?: () => void }
  | { type: Exclude<OperationType, "load">; progress: OperationProgress };

/** The progress panel of one running operation; nothing while its total is not known. */
export function OperationProgressPanel(props: OperationPanelProps) {
  const { type, progress } = props;
  if (!(progress.total > 0)) return null;
  const text = PANEL_TEXT[type];
  const percent = percentDone(progress.current, progress.total);
  const counters = props.type === "load" ? [] : counterTexts(props.type, props.progress);
  const line = props.type === "load" ? props.progress.currentFile : props.progress.currentBook;

  const heading = text.heading(progress.current, progress.total);
  return (
    <section className={`op-panel op-${type}`} aria-label={spokenText(heading)}>
      <div className="op-head">
        <Loader2 className="spin" size={14} aria-hidden="true" />
        <span className="op-heading"><SymbolText text={heading} /></span>
        {counters.map((c) => (
          <span key={c} className="op-counter"><SymbolText text={c} /></span>
        ))}
        <span className="op-right">
          {props.type === "load" && <span className="op-eta">ETA: {etaText(props.progress)}</span>}
          <span className="op-percent">{text.long ? `${percent}% complete` : `${percent}%`}</span>
          {props.type === "load" && (
            <button type="button" className="btn btn-small" onClick={props.onCancel}>Cancel</button>
          )}
        </span>
      </div>
      <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}
        aria-label={spokenText(heading)}>
        <div className="bar-fill" style={{ width: `${barWidth(progress.current, progress.total)}%` }} />
      </div>
      {line ? (
        <div className="op-line">
          {text.lead && <span className="op-lead">{text.lead} </span>}
          {line}
        </div>
      ) : null}
    </section>
  );
}
