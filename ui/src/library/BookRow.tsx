import { memo, type MouseEvent } from "react";
import { BookOpen } from "lucide-react";
import type { BookGroup } from "../types";
import { bookName } from "../editor/editorRules";
import { chipLabel, meta, missingBadges, rowSubtitle, runtimeText } from "./bookRules";

export const ROW_HEIGHT = 80;
const CHIPS_SHOWN = 5;

interface Props {
  book: BookGroup;
  index: number;
  setSize: number;
  selected: boolean;
  /** The book shown in the detail panel. */
  focused: boolean;
  active: boolean;
  cover: string | undefined;
  onClick(index: number, e: MouseEvent): void;
  onDotEnter(book: BookGroup, dot: HTMLElement): void;
  onDotLeave(): void;
}

/** One 80 px row of the book list: an option of the list box, placed by its index. */
export const BookRow = memo(function BookRow({
  book, index, setSize, selected, focused, active, cover, onClick, onDotEnter, onDotLeave,
}: Props) {
  const m = meta(book);
  const title = bookName(book);
  const badges = missingBadges(m);
  const changed = book.changedFields ?? [];
  // Chips stand for merged values; files that carry change entries (an editor save) keep the dot
  // and its preview beside the chips.
  const pending = book.total_changes > 0
    && (changed.length === 0 || book.files.some((f) => Object.keys(f.changes ?? {}).length > 0));
  return (
    <div
      role="option"
      id={`book-row-${index}`}
      aria-selected={selected}
      aria-current={focused ? "true" : undefined}
      aria-posinset={index + 1}
      aria-setsize={setSize}
      className={`book-row${selected || focused ? " book-row-selected" : ""}${active ? " book-row-active" : ""}`}
      style={{ top: index * ROW_HEIGHT }}
      onMouseDown={(e) => {
        // Shift, Ctrl and Cmd pick rows; they must not select text.
        if (e.shiftKey || e.ctrlKey || e.metaKey) e.preventDefault();
      }}
      onClick={(e) => onClick(index, e)}
    >
      <div className="book-thumb" aria-hidden="true">
        {cover ? <img src={cover} alt="" /> : <BookOpen size={22} />}
      </div>
      <div className="book-text">
        <div className="book-title" dir="auto">{title}</div>
        <div className="book-sub" dir="auto">{rowSubtitle(m)}</div>
      </div>
      <div className="book-marks">
        {badges.length > 0 && (
          <span className="missing-badges" title={`Missing: ${badges.join(", ")}`}>
            <span className="sr-only">Missing: {badges.join(", ")}</span>
            {badges.map((b) => (
              <span key={b} className="missing-badge" aria-hidden="true">{b}</span>
            ))}
          </span>
        )}
        {changed.length > 0 && (
          <span className="change-chips" title={`Changed: ${changed.join(", ")}`}>
            <span className="sr-only">Changed: {changed.join(", ")}</span>
            {changed.slice(0, CHIPS_SHOWN).map((k) => (
              <span key={k} className={`change-chip chip-${k}`} aria-hidden="true">{chipLabel(k)}</span>
            ))}
            {changed.length > CHIPS_SHOWN && (
              <span className="change-chip chip-more" aria-hidden="true">+{changed.length - CHIPS_SHOWN}</span>
            )}
          </span>
        )}
        {pending && (
          <span
            className="pending-dot"
            title={`${book.total_changes} pending changes`}
            onMouseEnter={(e) => onDotEnter(book, e.currentTarget)}
            onMouseLeave={onDotLeave}
          >
            <span className="sr-only">{book.total_changes} pending changes</span>
          </span>
        )}
        <span className="book-runtime">{runtimeText(m.runtime_minutes)}</span>
      </div>
    </div>
  );
});
