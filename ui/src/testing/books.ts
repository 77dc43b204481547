// Book groups for tests, shaped as the server import answers them.
import type { BookGroup } from "../types";

export function book(id: string, metadata: Record<string, unknown> = {}, extra: Partial<BookGroup> = {}): BookGroup {
  return {
    id,
    group_name: typeof metadata.title === "string" ? metadata.title : id,
    group_type: "single",
    metadata: { title: id, author: "", ...metadata },
    files: [{ id: `${id}-f1`, path: `/audiobooks/${id}/01.mp3`, filename: "01.mp3", status: "ready" }],
    total_changes: 0,
    scan_status: "loaded_from_file",
    ...extra,
  };
}

/** n generated books "Book 1" … "Book n", added in that order. */
export function books(n: number): BookGroup[] {
  return Array.from({ length: n }, (_, i) => book(`li_${i + 1}`, { title: `Book ${i + 1}`, author: "A. Writer", added_at: i + 1 }));
}
