import { useState } from "react";
import { BatchCardStack } from "./BatchCardStack";
import { OperationPanelStack } from "./OperationPanelStack";
import { idleLibraryProgress } from "./libraryProgress";

/**
 * The Library tab's frame, top to bottom: the batch cards of the consolidated runs, the action
 * bar, the book list beside the focused book's detail panel, the running operations' panels,
 * and the editor and push dialogs. The flows that fill the regions and feed the progress
 * records are added region by region; until then the regions are empty.
 */
export function LibraryPage() {
  const [progress] = useState(idleLibraryProgress);
  return (
    <div className="library-page">
      <BatchCardStack progress={progress} />
      <div className="action-bar" />
      <div className="library-body">
        <section className="library-list" aria-label="Books" />
        <aside className="library-detail" aria-label="Book details" />
      </div>
      <OperationPanelStack progress={progress} />
    </div>
  );
}
