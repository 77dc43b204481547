import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../ipc";
import { coverAddress, type CoverAnswer } from "../library/covers";

export interface CoverState {
  answer: CoverAnswer | null;
  address: string | null;
  reload(): void;
}

/**
 * The focused book's cover: asked for whenever the book's id changes and after a cover was set;
 * the previous image address is released first, and the last one when the panel goes away. An
 * answer for a book that is no longer focused is dropped.
 */
export function useCover(id: string | null, coverUrl: string | null): CoverState {
  const [answer, setAnswer] = useState<CoverAnswer | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const owned = useRef<string | null>(null);
  const url = useRef(coverUrl);
  url.current = coverUrl;

  const release = () => {
    if (owned.current) URL.revokeObjectURL(owned.current);
    owned.current = null;
  };

  useEffect(() => {
    release();
    setAddress(null);
    setAnswer(null);
    if (id === null) return;
    let stale = false;
    invoke<CoverAnswer | null>("get_cover_for_group", { groupId: id, coverUrl: url.current ?? null })
      .then((got) => {
        if (stale) return;
        setAnswer(got ?? null);
        try {
          const made = coverAddress(got);
          owned.current = made;
          setAddress(made);
        } catch (error) {
          console.error("Error creating cover URL:", error);
        }
      })
      .catch((error: unknown) => {
        if (!stale) console.error("Failed to load cover:", error);
      });
    return () => {
      stale = true;
    };
  }, [id, round]);

  useEffect(() => release, []);

  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { answer, address, reload };
}
