import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, Filter } from "lucide-react";
import { chooseEntry, filterLabel, type ListView, type MenuEntry, type SortKey } from "./bookRules";

interface Props {
  view: ListView;
  editedCount: number;
  onChange(view: ListView): void;
}

const SORTS: ReadonlyArray<[SortKey, string]> = [
  ["date_added", "Date Added"], ["title", "Title"], ["author", "Author"], ["year", "Year"], ["missing_count", "Most Incomplete"],
];

/**
 * The filter and sort menu beside the search box. It follows the menu pattern: the button
 * opens it with focus on the first entry, arrow keys, Home and End move, Enter or Space choose,
 * Escape or a press outside closes it (Escape returns focus to the button).
 */
export function FilterMenu({ view, editedCount, onChange }: Props) {
  const [open, setOpen] = useState(false);
  const menuId = useId();
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>("[role^=menuitem]")?.focus();
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  const choose = (entry: MenuEntry) => {
    onChange(chooseEntry(view, entry));
    setOpen(false);
    button.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role^=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (e.key === "Escape" || e.key === "Tab") {
      if (e.key === "Escape") e.preventDefault();
      setOpen(false);
      if (e.key === "Escape") button.current?.focus();
      return;
    }
    if (next === undefined || items.length === 0) return;
    e.preventDefault();
    items[(next + items.length) % items.length].focus();
  };

  const missing = view.missing;
  const item = (label: string, entry: MenuEntry, checked: boolean) => (
    <button type="button" role="menuitemradio" aria-checked={checked} tabIndex={-1} className="menu-item"
      onClick={() => choose(entry)}>
      {label}
    </button>
  );
  const sortItem = ([key, label]: [SortKey, string]) => {
    const current = view.sortKey === key;
    const direction = current ? (view.ascending ? "ascending" : "descending") : "";
    return (
      <button key={key} type="button" role="menuitemradio" aria-checked={current} tabIndex={-1} className="menu-item"
        onClick={() => choose({ sort: key })}>
        {label}
        {current && (
          <>
            <span className="menu-dir" aria-hidden="true">{view.ascending ? "↑" : "↓"}</span>
            <span className="sr-only">, {direction}</span>
          </>
        )}
      </button>
    );
  };

  return (
    <div className="filter-menu-wrap">
      <button ref={button} type="button" className="btn filter-button" aria-haspopup="menu" aria-expanded={open}
        aria-controls={open ? menuId : undefined} onClick={() => setOpen((o) => !o)}>
        <Filter size={14} aria-hidden="true" />
        <span className="sr-only">Filter and sort: </span>
        {filterLabel(view)}
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <div ref={menu} id={menuId} role="menu" aria-label="Filter and sort" className="filter-menu" onKeyDown={onKeyDown}>
          <div role="group" aria-labelledby={`${menuId}-status`}>
            <div className="menu-section" id={`${menuId}-status`}>Status</div>
            {item("All Books", "all", !view.recent && view.edited === "all" && view.processed === "all" && missing === "all")}
            {item("Recent", "recent", view.recent)}
            {item(editedCount > 0 ? `Edited (${editedCount})` : "Edited", "edited", view.edited === "edited")}
            {item("Unedited", "unedited", view.edited === "unedited")}
            {item("Processed", "processed", view.processed === "processed")}
            {item("Unprocessed", "unprocessed", view.processed === "unprocessed")}
          </div>
          <div role="group" aria-labelledby={`${menuId}-missing`}>
            <div className="menu-section" id={`${menuId}-missing`}>Missing</div>
            {item("DNA Tags", { missing: "dna" }, missing === "dna")}
            {item("Genres", { missing: "genres" }, missing === "genres")}
            {item("Description", { missing: "description" }, missing === "description")}
            {item("Narrator", { missing: "narrator" }, missing === "narrator")}
          </div>
          <div role="group" aria-labelledby={`${menuId}-sort`}>
            <div className="menu-section" id={`${menuId}-sort`}>Sort By</div>
            {SORTS.map(sortItem)}
          </div>
        </div>
      )}
    </div>
  );
}
