// The bar above the book list: load, the enrichment menu, push, the selection and the force
// toggle. Buttons that cannot act while the page is busy use aria-disabled so that focus stays
// on them; their names are their tooltips.
import { useRef, useState } from "react";
import { ChevronDown, CloudDownload, CloudUpload, Sparkles, X, Zap } from "lucide-react";
import { EnrichmentMenu } from "./EnrichmentMenu";
import type { FlowKey } from "./flows";

export interface ActionBarProps {
  libraryCount: number;
  selectedCount: number;
  allSelected: boolean;
  connected: boolean;
  hasOpenAiKey: boolean;
  loading: boolean;
  pushing: boolean;
  flags: Record<FlowKey, boolean>;
  force: boolean;
  onForceChange(force: boolean): void;
  onLoad(): void;
  /** Opens the push confirmation; without it the bar has no push button. */
  onPush?(): void;
  onStart(key: FlowKey): void;
  onSelectAll(): void;
  onClear(): void;
  onGoToSettings(): void;
}

export function ActionBar(p: ActionBarProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const enriching = Object.values(p.flags).some(Boolean);
  const busy = p.loading || p.pushing || enriching;
  const hasBooks = p.libraryCount > 0;
  const loadName = p.connected ? "Load from AudiobookShelf" : "Configure ABS in Settings first";
  const loadOff = !p.connected || busy;

  return (
    <div className="action-bar" role="toolbar" aria-label="Library actions">
      <button type="button" className="btn bar-round" aria-label={loadName} title={loadName} aria-disabled={loadOff}
        onClick={() => !loadOff && p.onLoad()}>
        <CloudDownload size={16} aria-hidden="true" className={p.loading && !p.pushing ? "pulsing" : undefined} />
      </button>
      {hasBooks && (
        <div className="enrich-wrap">
          <button ref={menuButton} type="button" className={`btn enrich-button${busy ? " dimmed" : ""}`} title="Enrich metadata"
            aria-label="Enrich metadata" aria-haspopup="menu" aria-expanded={menuOpen} aria-disabled={busy}
            onClick={() => !busy && setMenuOpen((o) => !o)}>
            <Sparkles size={16} aria-hidden="true" className={enriching ? "pulsing" : undefined} />
            <ChevronDown size={14} aria-hidden="true" />
          </button>
          {menuOpen && (
            <EnrichmentMenu selectedCount={p.selectedCount} hasOpenAiKey={p.hasOpenAiKey} busy={busy} flags={p.flags}
              anchor={menuButton} onClose={() => setMenuOpen(false)} onGoToSettings={p.onGoToSettings}
              onChoose={(key) => {
                setMenuOpen(false);
                menuButton.current?.focus();
                p.onStart(key);
              }} />
          )}
        </div>
      )}
      {hasBooks && p.onPush && (
        <button type="button" className="btn bar-round" aria-label="Push to AudiobookShelf" title="Push to AudiobookShelf"
          aria-disabled={busy} onClick={() => !busy && p.onPush?.()}>
          <CloudUpload size={16} aria-hidden="true" className={p.pushing ? "pulsing" : undefined} />
        </button>
      )}
      <span className="bar-count">
        {p.selectedCount > 0 ? (
          <>
            {p.selectedCount} selected
            <button type="button" className="btn btn-small btn-icon btn-ghost" aria-label="Clear selection" title="Clear selection"
              onClick={p.onClear}>
              <X size={12} aria-hidden="true" />
            </button>
          </>
        ) : hasBooks ? `${p.libraryCount} books` : null}
      </span>
      <span className="bar-right">
        {hasBooks && (
          <button type="button" className={`btn btn-small force-toggle${p.force ? " force-on" : ""}`} aria-pressed={p.force}
            aria-label="Force re-process all (slow)" title={p.force ? "Force re-process all (slow)" : "Skip processed (fast)"}
            onClick={() => p.onForceChange(!p.force)}>
            <Zap size={14} aria-hidden="true" className={p.force ? "spin" : undefined} />
          </button>
        )}
        {hasBooks && !p.allSelected && (
          <button type="button" className="btn btn-small" onClick={p.onSelectAll}>Select all</button>
        )}
        {hasBooks && !p.connected && (
          <button type="button" className="btn btn-small btn-ghost" onClick={p.onGoToSettings}>Configure ABS →</button>
        )}
      </span>
    </div>
  );
}
