import { useCallback, useEffect, useState } from "react";
import { useApp } from "../app/AppContext";
import { DetailPanel } from "../detail/DetailPanel";
import { BookEditor } from "../editor/BookEditor";
import { bookFolder, saveInto } from "../editor/editorRules";
import { PushDialog } from "../push/PushDialog";
import { usePush } from "../push/usePush";
import { ActionBar } from "../enrich/ActionBar";
import { withEnrichment } from "../enrich/progress";
import { clearSelection, selectAll, selectedBooks, selectionCount } from "../enrich/selected";
import { useEnrichment } from "../enrich/useEnrichment";
import { BatchCardStack } from "./BatchCardStack";
import { BookList } from "./BookList";
import { OperationPanelStack } from "./OperationPanelStack";
import { idleLibraryProgress, type LibraryProgress } from "./libraryProgress";
import { EMPTY_SELECTION, selectOnly, type Selection } from "./selection";
import { useLibraryLoad } from "./useLibraryLoad";

interface Props {
  /** Switches to the Settings tab. */
  onGoToSettings(): void;
}

/**
 * The Library tab: the action bar, the book list beside the focused book's detail panel, a dock
 * floating over their bottom with the batch cards of the consolidated runs and the running
 * operations' panels, and the editor and push dialogs. The selection lives here while the page is open.
 */
export function LibraryPage({ onGoToSettings }: Props) {
  const { config, groups, setGroups } = useApp();
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [focusRequest, setFocusRequest] = useState(0);
  const loader = useLibraryLoad();
  const push = usePush(selection);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [idle] = useState(idleLibraryProgress);
  const enrichment = useEnrichment();
  const [force, setForce] = useState(false);
  const load = push.importing ? { running: true, progress: push.progress } : { running: loader.loading, progress: loader.progress };
  const progress: LibraryProgress = withEnrichment({ ...idle, load }, enrichment);
  const connected = Boolean(config?.abs_base_url && config?.abs_api_token);

  // The focused book is looked up in the current library, so merged values show at once; a
  // book that left the library is no longer focused.
  const focused = selection.focusedId === null ? null : groups.find((b) => b.id === selection.focusedId) ?? null;
  useEffect(() => {
    if (selection.focusedId !== null && !focused) setSelection((s) => ({ ...s, focusedId: null }));
  }, [focused, selection.focusedId]);

  const editing = editingId === null ? null : groups.find((b) => b.id === editingId) ?? null;

  const open = useCallback((id: string) => {
    setSelection((s) => ({ ...s, focusedId: id }));
    setFocusRequest((n) => n + 1);
  }, []);

  return (
    <div className="library-page">
      {groups.length > 0 && (
        <ActionBar libraryCount={groups.length} selectedCount={selectionCount(groups, selection)}
          allSelected={selection.allSelected} connected={connected} hasOpenAiKey={Boolean(config?.openai_api_key)}
          loading={loader.loading} pushing={push.pushing || push.importing} flags={enrichment.flags} force={force}
          onForceChange={setForce} onLoad={loader.load}
          onStart={(key) => void enrichment.start(key, selectedBooks(groups, selection), force)}
          onSelectAll={() => setSelection(selectAll)} onClear={() => setSelection(clearSelection)}
          onGoToSettings={onGoToSettings} onPush={push.open} />
      )}
      <div className="library-body">
        <section className="library-list" aria-label="Books">
          <BookList library={groups} selection={selection} onSelectionChange={setSelection} onOpen={open}
            connected={connected} loading={loader.loading} onLoad={loader.load} onGoToSettings={onGoToSettings} />
        </section>
        <section className="library-detail" aria-label="Book details">
          <DetailPanel book={focused} focusRequest={focusRequest} onEdit={(b) => setEditingId(b.id)}
            onCoverSet={(b) => setGroups((lib) => lib.map((g) => (g.id === b.id ? { ...g, coverSet: true, coverRound: (g.coverRound ?? 0) + 1 } : g)))} />
        </section>
      </div>
      <div className="progress-dock">
        <BatchCardStack progress={progress} />
        <OperationPanelStack progress={progress} onCancelLoad={push.importing ? push.stop : loader.cancel} />
      </div>
      {editing && (
        <BookEditor metadata={editing.metadata} groupName={editing.group_name} folder={bookFolder(editing)}
          onCancel={() => setEditingId(null)}
          onSave={(copy) => {
            setGroups((lib) => saveInto(lib, editing.id, copy));
            setEditingId(null);
          }} />
      )}
      {push.list && (
        <PushDialog list={push.list} library={groups} pushing={push.pushing} sent={push.sent} progress={push.progress}
          report={push.report} onClose={push.close} onConfirm={push.confirm} onStop={push.stop}
          onSelect={(ids) => {
            setSelection(selectOnly(groups, ids));
            push.close();
          }} />
      )}
    </div>
  );
}
