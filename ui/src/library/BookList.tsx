import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { BookOpen, Loader2, Search, X } from "lucide-react";
import type { BookGroup } from "../types";
import { BookRow, ROW_HEIGHT } from "./BookRow";
import { FilterMenu } from "./FilterMenu";
import { PendingPreview } from "./PendingPreview";
import { displayedBooks, filterActive, INITIAL_VIEW, type ListView } from "./bookRules";
import { useThumbnails } from "./covers";
import { clickRow, isSelected, type Selection } from "./selection";

/** Rows that exist above and below the visible ones. */
const OVERSCAN = 10;
const INITIAL_ROWS = 30;

export interface RowWindow {
  first: number;
  last: number;
}

/** The rows that exist for a scroll position: the visible ones and ten on either side. */
export function rowWindow(scrollTop: number, viewportHeight: number, count: number): RowWindow {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const rows = Math.ceil(viewportHeight / ROW_HEIGHT) + 2 * OVERSCAN;
  return { first, last: Math.min(count, first + rows) };
}

interface Props {
  library: BookGroup[];
  selection: Selection;
  onSelectionChange(s: Selection): void;
  /** Enter on a row: show it in the detail panel and move there. */
  onOpen(id: string): void;
  connected: boolean;
  loading: boolean;
  onLoad(): void;
  onGoToSettings(): void;
}

/**
 * The searchable, filterable, sortable list of the library. Only the rows in view and ten on
 * either side exist; scrolling recomputes that window at most once per animation frame.
 * Keyboard: the list box is one Tab stop; arrows move the selection (Shift extends it), Space
 * toggles the row (as Ctrl-click), Enter opens the row in the detail panel.
 */
export function BookList({ library, selection, onSelectionChange, onOpen, connected, loading, onLoad, onGoToSettings }: Props) {
  const [view, setView] = useState<ListView>(INITIAL_VIEW);
  const displayed = useMemo(() => displayedBooks(library, view), [library, view]);
  const [win, setWin] = useState<RowWindow>({ first: 0, last: INITIAL_ROWS });
  const [cursor, setCursor] = useState<number | null>(null);
  const [preview, setPreview] = useState<{ book: BookGroup; x: number; y: number } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const frame = useRef<number | null>(null);
  const previewTimer = useRef<ReturnType<typeof setTimeout>>();

  const measure = useCallback(() => {
    frame.current = null;
    const el = scroller.current;
    if (!el) return;
    const next = rowWindow(el.scrollTop, el.clientHeight, displayed.length);
    setWin((w) => (w.first === next.first && w.last === next.last ? w : next));
  }, [displayed.length]);

  // The displayed list changed: the window follows its length at the current position.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) measure();
    else setWin({ first: 0, last: INITIAL_ROWS });
  }, [measure]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      clearTimeout(previewTimer.current);
    },
    [],
  );

  const onScroll = () => {
    clearTimeout(previewTimer.current);
    setPreview(null);
    if (frame.current === null) frame.current = requestAnimationFrame(measure);
  };

  const rows = displayed.slice(win.first, Math.min(win.last, displayed.length));
  const covers = useThumbnails(rows);

  const click = useCallback(
    (index: number, e: MouseEvent) => {
      setCursor(index);
      onSelectionChange(clickRow(selection, displayed, index, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey }));
    },
    [selection, displayed, onSelectionChange],
  );

  const showRow = (index: number) => {
    const el = scroller.current;
    if (!el) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (displayed.length === 0) return;
    const at = cursor ?? selection.lastIndex ?? -1;
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? ROW_HEIGHT) / ROW_HEIGHT));
    const to = {
      ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: displayed.length - 1, PageDown: at + page, PageUp: at - page,
    }[e.key];
    if (to !== undefined) {
      e.preventDefault();
      const index = Math.min(displayed.length - 1, Math.max(0, to));
      setCursor(index);
      showRow(index);
      const book = displayed[index];
      if (e.shiftKey && selection.lastIndex !== null) {
        onSelectionChange({ ...clickRow(selection, displayed, index, { shift: true, toggle: false }), focusedId: selection.focusedId, lastIndex: selection.lastIndex });
      } else {
        onSelectionChange({
          ...selection, bookIds: new Set([book.id]), fileIds: new Set(book.files.map((f) => f.id)), allSelected: false, lastIndex: index,
        });
      }
    } else if ((e.key === " " || e.key === "Enter") && at >= 0 && at < displayed.length) {
      e.preventDefault();
      if (e.key === " ") {
        onSelectionChange({ ...clickRow(selection, displayed, at, { shift: false, toggle: true }), focusedId: selection.focusedId });
      } else {
        onOpen(displayed[at].id);
      }
    }
  };

  const onDotEnter = useCallback((book: BookGroup, dot: HTMLElement) => {
    clearTimeout(previewTimer.current);
    previewTimer.current = setTimeout(() => {
      const r = dot.getBoundingClientRect();
      setPreview({ book, x: r.left + r.width / 2, y: r.bottom + 8 });
    }, 300);
  }, []);
  const onDotLeave = useCallback(() => {
    clearTimeout(previewTimer.current);
    setPreview(null);
  }, []);

  const clearAll = () => setView((v) => ({ ...INITIAL_VIEW, sortKey: v.sortKey, ascending: v.ascending }));
  const editedCount = useMemo(() => library.filter((b) => b.total_changes > 0).length, [library]);

  if (library.length === 0) {
    return (
      <div className="list-empty">
        <BookOpen size={40} aria-hidden="true" />
        {connected ? (
          <>
            <h2>Load Your Library</h2>
            <p>Connect to AudiobookShelf to import your audiobook library and start enriching metadata.</p>
            <button type="button" className="btn btn-primary" onClick={onLoad} disabled={loading}>
              {loading ? (
                <>
                  <Loader2 className="spin" size={14} aria-hidden="true" /> Loading...
                </>
              ) : (
                "Load from AudiobookShelf"
              )}
            </button>
          </>
        ) : (
          <>
            <h2>Connect to AudiobookShelf</h2>
            <p>Configure your AudiobookShelf server connection to import your library and start enriching metadata.</p>
            <button type="button" className="btn btn-primary" onClick={onGoToSettings}>Go to Settings</button>
            <p className="hint">You'll need your server URL and API token</p>
          </>
        )}
      </div>
    );
  }

  const searching = view.search.trim().length > 0;
  const active = cursor !== null && cursor < displayed.length ? cursor : null;
  return (
    <div className="book-list">
      <div className="list-tools">
        <div className="search-box">
          <Search size={14} aria-hidden="true" />
          <input type="search" className="search-input" placeholder="Search..." aria-label="Search books" value={view.search}
            onChange={(e) => setView((v) => ({ ...v, search: e.target.value }))} />
          {view.search && (
            <button type="button" className="btn btn-icon btn-ghost" aria-label="Clear search"
              onClick={() => setView((v) => ({ ...v, search: "" }))}>
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        <FilterMenu view={view} editedCount={editedCount} onChange={setView} />
      </div>
      <div className="list-status">
        <span role="status">
          {displayed.length === 0
            ? "No books found"
            : searching || filterActive(view)
              ? `Showing ${displayed.length} of ${library.length} books`
              : ""}
        </span>
        {filterActive(view) && displayed.length > 0 && (
          <button type="button" className="btn btn-small btn-ghost" onClick={clearAll}>Clear filters</button>
        )}
      </div>
      {displayed.length === 0 ? (
        <div className="list-none">
          <button type="button" className="btn" onClick={clearAll}>Clear filters</button>
        </div>
      ) : (
        <div
          ref={scroller}
          className="list-scroller"
          role="listbox"
          aria-label="Books"
          aria-multiselectable="true"
          aria-activedescendant={active !== null && active >= win.first && active < win.last ? `book-row-${active}` : undefined}
          tabIndex={0}
          onScroll={onScroll}
          onKeyDown={onKeyDown}
        >
          <div className="list-content" style={{ height: displayed.length * ROW_HEIGHT }}>
            {rows.map((book, i) => {
              const index = win.first + i;
              return (
                <BookRow key={book.id} book={book} index={index} setSize={displayed.length}
                  selected={isSelected(selection, book.id)} focused={selection.focusedId === book.id} active={index === active} cover={covers.get(book.id)}
                  onClick={click} onDotEnter={onDotEnter} onDotLeave={onDotLeave} />
              );
            })}
          </div>
        </div>
      )}
      {preview && <PendingPreview book={preview.book} x={preview.x} y={preview.y} />}
    </div>
  );
}
