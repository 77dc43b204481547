// The action bar's view of the selection: the selected books, their count, select all and clear.
import type { Selection } from "../library/selection";
import type { BookGroup } from "../types";

/** Every book with the all-selected flag, else the books whose id is selected, in library order. */
export function selectedBooks(library: readonly BookGroup[], s: Selection): BookGroup[] {
  return s.allSelected ? [...library] : library.filter((b) => s.bookIds.has(b.id));
}

export const selectionCount = (library: readonly BookGroup[], s: Selection) => (s.allSelected ? library.length : s.bookIds.size);

/** Sets the all-selected flag and empties both id sets; the focused book stays. */
export const selectAll = (s: Selection): Selection => ({ ...s, allSelected: true, bookIds: new Set(), fileIds: new Set() });

/** Empties both sets, switches the flag off and forgets the last click; the focused book stays. */
export const clearSelection = (s: Selection): Selection =>
  ({ ...s, allSelected: false, bookIds: new Set(), fileIds: new Set(), lastIndex: null });
