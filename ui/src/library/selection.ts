// The selection all enrichment and push flows act on: selected book ids and their file ids, the
// all-selected flag, the focused book (shown in the detail panel) and the last clicked row.
import type { BookGroup } from "../types";

export interface Selection {
  focusedId: string | null;
  bookIds: ReadonlySet<string>;
  fileIds: ReadonlySet<string>;
  allSelected: boolean;
  /** Index in the displayed list of the last clicked row. */
  lastIndex: number | null;
}

export const EMPTY_SELECTION: Selection = {
  focusedId: null, bookIds: new Set(), fileIds: new Set(), allSelected: false, lastIndex: null,
};

export interface Modifiers {
  shift: boolean;
  /** Ctrl, or Cmd (Meta) as on a Mac keyboard. */
  toggle: boolean;
}

const fileIdsOf = (book: BookGroup) => book.files.map((f) => f.id);

/** The selection after a click on row `index` of the displayed list. */
export function clickRow(s: Selection, displayed: readonly BookGroup[], index: number, mods: Modifiers): Selection {
  const book = displayed[index];
  if (!book) return s;
  const bookIds = new Set(s.bookIds);
  const fileIds = new Set(s.fileIds);
  if (mods.shift && s.lastIndex !== null) {
    const [from, to] = s.lastIndex <= index ? [s.lastIndex, index] : [index, s.lastIndex];
    for (const b of displayed.slice(from, to + 1)) {
      bookIds.add(b.id);
      fileIdsOf(b).forEach((f) => fileIds.add(f));
    }
  } else if (mods.toggle) {
    if (bookIds.has(book.id)) {
      bookIds.delete(book.id);
      fileIdsOf(book).forEach((f) => fileIds.delete(f));
    } else {
      bookIds.add(book.id);
      fileIdsOf(book).forEach((f) => fileIds.add(f));
    }
  } else {
    return { focusedId: book.id, bookIds: new Set([book.id]), fileIds: new Set(fileIdsOf(book)), allSelected: false, lastIndex: index };
  }
  return { focusedId: book.id, bookIds, fileIds, allSelected: false, lastIndex: index };
}

/** Whether a book is among the selected ones. */
export const isSelected = (s: Selection, id: string) => s.allSelected || s.bookIds.has(id);

/** Exactly the books of `ids` that are in the library (with their files); nothing focused. */
export function selectOnly(library: readonly BookGroup[], ids: Iterable<string>): Selection {
  const wanted = new Set(ids);
  const books = library.filter((b) => wanted.has(b.id));
  return {
    focusedId: null, bookIds: new Set(books.map((b) => b.id)), fileIds: new Set(books.flatMap(fileIdsOf)),
    allSelected: false, lastIndex: null,
  };
}
