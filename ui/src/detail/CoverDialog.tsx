import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Loader2, Upload, X } from "lucide-react";
import { invoke } from "../ipc";
import { CoverPreview } from "./CoverPreview";

export interface CoverOption {
  url: string;
  source: string;
  width: number;
  height: number;
  size_estimate: string;
}

interface Props {
  groupId: string;
  title: string;
  author: string;
  isbn: string | null;
  onClose(): void;
  /** A picture was stored as the book's cover. */
  onCoverSet(): void;
  onUpload(): void;
  onDownloadFailed(error: unknown): void;
}

/**
 * "Find Better Cover": a modal dialog listing the online cover options. Focus moves into it on
 * open, stays inside while Tab cycles, and Escape or the close button ends it (the opener gets
 * focus back from the panel).
 */
export function CoverDialog({ groupId, title, author, isbn, onClose, onCoverSet, onUpload, onDownloadFailed }: Props) {
  const [options, setOptions] = useState<CoverOption[]>([]);
  const [searching, setSearching] = useState(true);
  const [downloading, setDownloading] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const headingId = useId();

  useEffect(() => {
    box.current?.querySelector<HTMLElement>("button")?.focus();
    let stale = false;
    invoke<CoverOption[]>("search_cover_options", { title, author, isbn })
      .then((found) => {
        if (!stale) setOptions(Array.isArray(found) ? found : []);
      })
      .catch((error: unknown) => console.error("Cover search failed:", error))
      .finally(() => {
        if (!stale) setSearching(false);
      });
    return () => {
      stale = true;
    };
  }, [title, author, isbn]);

  const use = async (url: string) => {
    if (downloading) return;
    setDownloading(url);
    try {
      await invoke("download_cover_from_url", { groupId, url });
      onCoverSet();
      onClose();
    } catch (error) {
      console.error("Download failed:", error);
      setDownloading(null);
      onDownloadFailed(error);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab") return;
    const focusable = [...(box.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? [])];
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="modal-backdrop">
      <div ref={box} className="modal cover-dialog" role="dialog" aria-modal="true" aria-labelledby={headingId} onKeyDown={onKeyDown}>
        <div className="modal-head">
          <div>
            <h2 id={headingId}>Find Better Cover</h2>
            <div className="modal-sub">{title}</div>
          </div>
          <button type="button" className="btn btn-icon btn-ghost" aria-label="Close" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div role="status" className="cover-status">
          {searching ? (
            <>
              <Loader2 className="spin" size={14} aria-hidden="true" /> Searching for covers...
            </>
          ) : options.length === 0 ? (
            "No covers found from online sources"
          ) : (
            `${options.length} covers found`
          )}
        </div>
        {!searching && options.length === 0 && (
          <button type="button" className="btn" onClick={onUpload}>
            <Upload size={14} aria-hidden="true" /> Upload Custom Cover
          </button>
        )}
        {options.length > 0 && (
          <>
            <ul className="cover-options">
              {options.map((o) => (
                <li key={o.url} className="cover-option">
                  <CoverPreview url={o.url} alt={`Cover from ${o.source}`} />
                  <div className="cover-source">{o.source}</div>
                  {o.width > 0 && <div className="cover-size">{o.width}×{o.height}</div>}
                  <div className="cover-size">{o.size_estimate}</div>
                  <button type="button" className="btn btn-small" disabled={downloading === o.url} onClick={() => use(o.url)}
                    aria-label={downloading === o.url ? undefined : `Use the ${o.source} cover${o.width > 0 ? `, ${o.width}×${o.height}` : o.size_estimate && o.size_estimate !== "unknown" ? `, ${o.size_estimate}` : ""}`}>
                    {downloading === o.url ? "Downloading..." : "Use This"}
                  </button>
                </li>
              ))}
            </ul>
            <button type="button" className="btn btn-ghost" onClick={onUpload}>Upload Custom Cover Instead</button>
          </>
        )}
      </div>
    </div>
  );
}
