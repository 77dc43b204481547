import { useCallback, useEffect, useRef, useState } from "react";
import { Loader2 } from "lucide-react";
import { errorText, invoke } from "../ipc";
import type { BookGroup } from "../types";
import { chapterTime } from "./detailRules";

export interface Chapter {
  id?: number;
  start?: number;
  end?: number;
  title?: string;
}

export interface Chapters {
  list: Chapter[];
  loading: boolean;
  error: string | null;
  /** Asks the server for the book's chapters unless a request is running. */
  request(): void;
}

/** The focused book's chapters, read from the server on demand; cleared when the book changes. */
export function useChapters(id: string | null): Chapters {
  const [list, setList] = useState<Chapter[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef<string | null>(null);
  const current = useRef(id);
  current.current = id;

  useEffect(() => {
    setList([]);
    setLoading(false);
    setError(null);
    running.current = null;
  }, [id]);

  const request = useCallback(() => {
    const absId = current.current;
    if (absId === null || running.current === absId) return;
    running.current = absId;
    setLoading(true);
    setError(null);
    invoke<{ chapters?: Chapter[] | null }>("get_abs_chapters", { absId })
      .then((answer) => {
        if (current.current === absId) setList(Array.isArray(answer?.chapters) ? answer.chapters : []);
      })
      .catch((e: unknown) => {
        console.error("Failed to load chapters:", e);
        if (current.current === absId) setError(errorText(e));
      })
      .finally(() => {
        if (running.current === absId) running.current = null;
        if (current.current === absId) setLoading(false);
      });
  }, []);

  return { list, loading, error, request };
}

/** The Chapters tab: the server's chapters, else the book's files. */
export function ChaptersTab({ book, chapters }: { book: BookGroup; chapters: Chapters }) {
  if (chapters.loading) {
    return (
      <div role="status" className="chapters-status">
        <Loader2 className="spin" size={16} aria-hidden="true" /> Loading chapters...
      </div>
    );
  }
  if (chapters.error !== null) {
    return (
      <div className="chapters-error" role="alert">
        <p>Failed to load chapters</p>
        <p className="muted">{chapters.error}</p>
        <button type="button" className="btn btn-small" onClick={chapters.request}>Retry</button>
      </div>
    );
  }
  if (chapters.list.length > 0) {
    return (
      <div>
        <h3>Chapters ({chapters.list.length})</h3>
        <ol className="chapter-list">
          {chapters.list.map((c, i) => (
            <li key={i} className="chapter-row">
              <span className="chapter-no">{i + 1}</span>
              <span className="chapter-title">{c.title ?? ""}</span>
              <span className="chapter-time">{chapterTime(c.start)} - {chapterTime(c.end)}</span>
            </li>
          ))}
        </ol>
      </div>
    );
  }
  if (book.files.length === 0) return <p className="muted">No chapters or files available</p>;
  return (
    <div>
      <h3>Files ({book.files.length})</h3>
      <ol className="chapter-list">
        {book.files.map((f, i) => (
          <li key={f.id} className="chapter-row">
            <span className="chapter-no">{i + 1}</span>
            <span className="chapter-title">{f.filename}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}
