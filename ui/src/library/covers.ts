// Cover pictures as the back end answers them: null, or the image bytes as an array of numbers
// with their media type (and, for the detail panel, the size in kilobytes).
import { useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import type { BookGroup } from "../types";

export interface CoverAnswer {
  data?: number[] | null;
  mime_type?: string | null;
  size_kb?: number | null;
}

/** An object address for the answer's picture, or null when it holds none. */
export function coverAddress(answer: CoverAnswer | null | undefined): string | null {
  if (!answer || !Array.isArray(answer.data) || answer.data.length === 0) return null;
  const blob = new Blob([new Uint8Array(answer.data)], { type: answer.mime_type || "image/jpeg" });
  return URL.createObjectURL(blob);
}

/** Pause after the visible rows change before their thumbnails are asked for. */
export const THUMBNAIL_PAUSE_MS = 150;
/** Thumbnails asked for at once. */
export const THUMBNAIL_BATCH = 5;

/**
 * Thumbnails of the books in the visible window of the displayed list. After a pause, the books
 * without a picture that are not already being asked for are asked for five at a time, as small
 * pictures; a newer window abandons the pass (its late answers are dropped). A failure or an
 * empty answer is asked for again at the next window change. The pictures of books that left the
 * window are released at once (the back end keeps them, so coming back costs no download), and
 * the rest when the list goes away: a long list holds only the window's pictures. A book whose
 * cover the user changed (its coverRound) is asked for again.
 */
export function useThumbnails(visible: readonly BookGroup[]): ReadonlyMap<string, string> {
  const [covers, setCovers] = useState<ReadonlyMap<string, string>>(new Map());
  const have = useRef(new Map<string, string>());
  const asking = useRef(new Set<string>());
  const ids = visible.map((b) => b.id).join("\n");
  const rounds = useRef(new Map<string, number>());
  const changed = visible.filter((b) => (b.coverRound ?? 0) !== (rounds.current.get(b.id) ?? 0)).map((b) => b.id);
  const version = visible.map((b) => b.coverRound ?? 0).join(",");

  useEffect(() => {
    // A changed cover: the old picture goes, and the book is asked for again below.
    for (const b of visible) rounds.current.set(b.id, b.coverRound ?? 0);
    for (const id of changed) {
      const old = have.current.get(id);
      if (old) URL.revokeObjectURL(old);
      have.current.delete(id);
    }
    const inWindow = new Set(ids.split("\n"));
    let released = changed.length > 0;
    have.current.forEach((address, id) => {
      if (inWindow.has(id)) return;
      URL.revokeObjectURL(address);
      have.current.delete(id);
      released = true;
    });
    if (released) setCovers(new Map(have.current));
    let abandoned = false;
    const timer = setTimeout(async () => {
      const wanted = ids.split("\n").filter((id) => id && !have.current.has(id) && !asking.current.has(id));
      for (let i = 0; i < wanted.length && !abandoned; i += THUMBNAIL_BATCH) {
        const batch = wanted.slice(i, i + THUMBNAIL_BATCH);
        batch.forEach((id) => asking.current.add(id));
        await Promise.all(
          batch.map(async (groupId) => {
            try {
              const answer = await invoke<CoverAnswer | null>("get_cover_for_group", { groupId, thumbnail: true });
              if (abandoned || have.current.has(groupId)) return;
              const address = coverAddress(answer);
              if (!address) return;
              have.current.set(groupId, address);
              setCovers(new Map(have.current));
            } catch {
              // No picture: the placeholder stays, and the book is asked for again later.
            } finally {
              asking.current.delete(groupId);
            }
          }),
        );
      }
    }, THUMBNAIL_PAUSE_MS);
    return () => {
      abandoned = true;
      clearTimeout(timer);
    };
  }, [ids, version]);

  useEffect(() => {
    const owned = have.current;
    return () => {
      owned.forEach((address) => URL.revokeObjectURL(address));
      owned.clear();
    };
  }, []);

  return covers;
}
