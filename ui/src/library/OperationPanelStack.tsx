import { OperationProgressPanel } from "../progress/OperationProgressPanel";
import { visiblePanels, type LibraryProgress } from "./libraryProgress";

/** Every running operation's panel, below the list, in the fixed order. */
export function OperationPanelStack({ progress, onCancelLoad }: { progress: LibraryProgress; onCancelLoad?: () => void }) {
  const panels = visiblePanels(progress);
  if (panels.length === 0) return null;
  return (
    <div className="op-stack">
      {panels.map((type) =>
        type === "load" ? (
          <OperationProgressPanel key={type} type="load" progress={progress.load.progress} onCancel={onCancelLoad} />
        ) : (
          <OperationProgressPanel key={type} type={type} progress={progress.operations[type].progress} />
        ),
      )}
    </div>
  );
}
