// The enrichment menu under its button. It follows the menu pattern of the filter menu: focus
// goes to the first enabled entry, arrow keys, Home and End move, Escape or a press outside
// closes it (Escape returns focus to the button). Entries that cannot run use aria-disabled.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { COST_PER_BOOK, costEstimate, type CostKey } from "./rules";
import type { FlowKey } from "./flows";

interface Entry {
  key: FlowKey;
  cost: CostKey;
  label: string;
  hint?: string;
}

const AI_PROCESSING: Entry[] = [
  { key: "metadata", cost: "metadataResolution", label: "Metadata Resolution", hint: "Fix titles, subtitles, authors, and series" },
  { key: "classify", cost: "classification", label: "Classification & Tagging", hint: "Genres, tags, age rating, and DNA in one pass" },
  { key: "description", cost: "descriptions", label: "Description Processing", hint: "Validate, clean, or generate descriptions" },
];
const RUNS: Entry[] = [
  { key: "runAll", cost: "runAll", label: "Run All" },
  { key: "years", cost: "fixYears", label: "Fix Pub Date" },
];
const INDIVIDUAL: Entry[] = [
  { key: "titles", cost: "fixTitles", label: "Fix Titles" },
  { key: "subtitles", cost: "fixSubtitles", label: "Fix Subtitles" },
  { key: "authors", cost: "fixAuthors", label: "Fix Authors" },
  { key: "tags", cost: "aiTags", label: "AI Tags" },
  { key: "descriptions", cost: "fixDescriptions", label: "Fix Descriptions" },
  { key: "age", cost: "lookupAge", label: "Lookup Age" },
  { key: "dna", cost: "generateDna", label: "Generate DNA" },
];

interface Props {
  selectedCount: number;
  hasOpenAiKey: boolean;
  busy: boolean;
  flags: Record<FlowKey, boolean>;
  anchor: RefObject<HTMLButtonElement | null>;
  onChoose(key: FlowKey): void;
  onClose(): void;
  /** Switches to the Settings tab (offered when no OpenAI key is set). */
  onGoToSettings(): void;
}

export function EnrichmentMenu({ selectedCount, hasOpenAiKey, busy, flags, anchor, onChoose, onClose, onGoToSettings }: Props) {
  const menu = useRef<HTMLDivElement>(null);
  const noteId = useId();
  const [individual, setIndividual] = useState(false);

  useEffect(() => {
    (menu.current?.querySelector<HTMLElement>("[role=menuitem]:not([aria-disabled=true])") ?? menu.current)?.focus();
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !anchor.current?.contains(t)) onClose();
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [anchor, onClose]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape" || e.key === "Tab") {
      if (e.key === "Escape") {
        e.preventDefault();
        anchor.current?.focus();
      }
      onClose();
      return;
    }
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (next === undefined || items.length === 0) return;
    e.preventDefault();
    items[(next + items.length) % items.length].focus();
  };

  const item = (entry: Entry, disabled: boolean) => {
    const active = flags[entry.key];
    const estimate = costEstimate(selectedCount, COST_PER_BOOK[entry.cost]);
    return (
      <button key={entry.key} type="button" role="menuitem" tabIndex={-1} aria-disabled={disabled}
        className={`menu-item enrich-item${active ? " enrich-active" : ""}`}
        onClick={() => !disabled && onChoose(entry.key)}>
        <span className="enrich-text">
          <span className="enrich-label">{entry.label}</span>
          {entry.hint && <span className="enrich-hint">{entry.hint}</span>}
        </span>
        {active && <span className="sr-only">, running</span>}
        {estimate && <span className="enrich-cost"><span className="sr-only">, estimated cost </span>{estimate}</span>}
      </button>
    );
  };

  const none = selectedCount === 0;
  return (
    <div ref={menu} className="filter-menu enrich-menu" role="menu" aria-label="Enrich metadata" tabIndex={-1} onKeyDown={onKeyDown}
      aria-describedby={hasOpenAiKey ? undefined : noteId}>
      {!hasOpenAiKey && (
        <>
          <div id={noteId} role="none" className="menu-note">
            The AI operations need an OpenAI API key. Enter it under “OpenAI API Key” in Settings.
          </div>
          <button type="button" role="menuitem" tabIndex={-1} className="menu-item" onClick={() => { onClose(); onGoToSettings(); }}>
            Open Settings
          </button>
        </>
      )}
      {hasOpenAiKey && (
        <>
          <div className="menu-section" role="presentation">AI Processing</div>
          {AI_PROCESSING.map((e) => item(e, none || busy))}
          <div className="menu-divider" role="separator" />
          {RUNS.map((e) => item(e, none))}
          <div className="menu-divider" role="separator" />
          <button type="button" role="menuitem" tabIndex={-1} aria-expanded={individual} className="menu-item"
            onClick={() => setIndividual((o) => !o)}>
            {individual ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
            Individual Operations
          </button>
          {individual && INDIVIDUAL.map((e) => item(e, none))}
        </>
      )}
    </div>
  );
}
