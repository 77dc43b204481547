import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { BookOpen, Library, Pencil, Search, Upload } from "lucide-react";
import { errorText, openDialog, invoke } from "../ipc";
import { coverDownloadMessage } from "../feedback/errorWording";
import { meta, panelSeries, sequenceShown } from "../library/bookRules";
import { useToast } from "../toast/ToastContext";
import type { BookGroup, ChangeKey } from "../types";
import { ChaptersTab, useChapters } from "./ChaptersTab";
import { CoverDialog } from "./CoverDialog";
import { confidenceLevel, descriptionShown, folderOf, panelDuration } from "./detailRules";
import { useCover } from "./useCover";

type TabId = "about" | "chapters" | "details";
const TABS: ReadonlyArray<[TabId, string]> = [["about", "About"], ["chapters", "Chapters"], ["details", "Details"]];

interface Confidence {
  title?: number;
  author?: number;
  narrator?: number;
  series?: number;
  overall?: number;
}

interface Props {
  book: BookGroup | null;
  /** Opens the book editor for the book; without it there is no Edit button. */
  onEdit?: (book: BookGroup) => void;
  /** Changes when the list asks the panel to take focus (Enter on a row). */
  focusRequest: number;
  /** Called when the user picked a new cover for the book (found or uploaded). */
  onCoverSet?: (book: BookGroup) => void;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function Changed({ on, children }: { on: boolean; children: string }) {
  return on ? <span className="changed-mark"><span aria-hidden="true">●</span><span className="sr-only">{children}</span></span> : null;
}

/** The focused book: cover, main values with change marks, and the About, Chapters and Details tabs. */
export function DetailPanel({ book, onEdit, focusRequest, onCoverSet }: Props) {
  const id = book?.id ?? null;
  const m = book ? meta(book) : null;
  const raw = (book?.metadata ?? {}) as Record<string, unknown>;
  const cover = useCover(id, typeof raw.cover_url === "string" ? raw.cover_url : null);
  const [tab, setTab] = useState<TabId>("about");
  const [expanded, setExpanded] = useState(false);
  const [dialog, setDialog] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const findButton = useRef<HTMLButtonElement>(null);
  const tabRefs = useRef(new Map<TabId, HTMLButtonElement | null>());
  const toast = useToast();
  const chapters = useChapters(id);
  const requestChapters = chapters.request;

  useEffect(() => {
    setTab("about");
    setExpanded(false);
    setDialog(false);
  }, [id]);

  // Opening the Chapters tab asks for the chapters while the book has none and none are coming.
  const noChapters = chapters.list.length === 0;
  useEffect(() => {
    if (tab === "chapters" && noChapters) requestChapters();
  }, [tab, id]);

  useEffect(() => {
    if (focusRequest > 0) heading.current?.focus();
  }, [focusRequest]);

  if (!book || !m) {
    return (
      <div className="detail-empty">
        <BookOpen size={40} aria-hidden="true" />
        <h2>Select a Book</h2>
        <p>Choose a book from the list to view its metadata.</p>
      </div>
    );
  }

  const changed = new Set<ChangeKey>(book.changedFields ?? []);
  const series = panelSeries(m);
  const seq = series && sequenceShown(series.sequence) ? series.sequence : null;
  const title = str(m.title) || "Untitled";
  const author = str(m.author) || "Unknown Author";
  const narrator = str(m.narrator);
  const duration = panelDuration(m.runtime_minutes);
  const year = str(m.year);
  const confidence = (raw.confidence ?? null) as Confidence | null;
  const overall = typeof confidence?.overall === "number" ? confidence.overall : null;
  const description = str(m.description);
  const shownDescription = descriptionShown(description, expanded);

  const upload = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({
        directory: false, multiple: false, filters: [{ name: "Images", extensions: ["jpg", "jpeg", "png", "webp"] }],
      });
      if (chosen === null || (Array.isArray(chosen) && chosen.length === 0)) return;
      const imagePath = Array.isArray(chosen) ? chosen[0] : chosen;
      await invoke("set_cover_from_file", { groupId: book.id, imagePath });
      coverSet();
      closeDialog();
    } catch (error) {
      console.error("Upload failed:", error);
      toast.error("Failed to upload cover", errorText(error));
    }
  };

  const coverSet = () => {
    cover.reload();
    if (book) onCoverSet?.(book);
  };

  const closeDialog = () => {
    setDialog(false);
    findButton.current?.focus();
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    const at = TABS.findIndex(([t]) => t === tab);
    const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    const to = TABS[(next + TABS.length) % TABS.length][0];
    setTab(to);
    tabRefs.current.get(to)?.focus();
  };

  const card = (label: string, value: string, key?: ChangeKey) =>
    value ? (
      <div className={`detail-card${key && changed.has(key) ? " detail-card-changed" : ""}`}>
        <div className="detail-card-label">
          {label} {key && <Changed on={changed.has(key)}>changed</Changed>}
        </div>
        <div className="detail-card-value">{value}</div>
      </div>
    ) : null;

  const firstPath = book.files[0]?.path;
  return (
    <div className="detail">
      <div className="detail-header">
        <div className="detail-cover-col">
          {cover.address ? (
            <div className="detail-cover">
              <img src={cover.address} alt={`${title} cover`} onError={(e) => (e.currentTarget.style.display = "none")} />
              {typeof cover.answer?.size_kb === "number" && <span className="cover-badge">{cover.answer.size_kb}KB</span>}
            </div>
          ) : (
            <div className="detail-cover detail-no-cover">
              <BookOpen size={36} aria-hidden="true" />
              <span>No Cover</span>
            </div>
          )}
          <button ref={findButton} type="button" className="btn btn-small" onClick={() => setDialog(true)}>
            <Search size={12} aria-hidden="true" /> Find Better Cover
          </button>
          <button type="button" className="btn btn-small" onClick={upload}>
            <Upload size={12} aria-hidden="true" /> Upload Cover
          </button>
        </div>
        <div className="detail-main">
          {series && (
            <div className={`series-chip${changed.has("series") || changed.has("sequence") ? " series-chip-changed" : ""}`}>
              <Library size={12} aria-hidden="true" /> {series.name}
              {seq && ` #${seq}`}
            </div>
          )}
          <h2 ref={heading} tabIndex={-1} dir="auto" className={`detail-title${changed.has("title") ? " detail-title-changed" : ""}`}>
            {title}
            {changed.has("title") && <span className="changed-label">changed</span>}
          </h2>
          {series && (
            <div className="detail-series-line" dir="auto">
              {series.name}
              {seq && `, Book ${seq}`}
            </div>
          )}
          <div className="detail-people" dir="auto">
            <span className="detail-author">
              {author} <Changed on={changed.has("author")}>author changed</Changed>
            </span>
            {narrator && (
              <>
                <span aria-hidden="true"> · </span>
                <span>
                  Read by {narrator} <Changed on={changed.has("narrator")}>narrator changed</Changed>
                </span>
              </>
            )}
          </div>
          <dl className="detail-figures">
            {duration && (
              <div>
                <dt>Duration</dt>
                <dd>{duration}</dd>
              </div>
            )}
            {year && (
              <div className={changed.has("year") ? "figure-changed" : undefined}>
                <dt>Published</dt>
                <dd>{year}</dd>
              </div>
            )}
            {overall !== null && (
              <div>
                <dt>Confidence</dt>
                <dd className={`level-${confidenceLevel(overall).toLowerCase()}`}>{overall}%</dd>
              </div>
            )}
          </dl>
          {onEdit && (
            <button type="button" className="btn btn-small" onClick={() => onEdit(book)}>
              <Pencil size={12} aria-hidden="true" /> Edit
            </button>
          )}
        </div>
      </div>

      <div role="tablist" aria-label="Book details sections" className="detail-tabs">
        {TABS.map(([t, label]) => (
          <button key={t} ref={(el) => tabRefs.current.set(t, el)} type="button" role="tab" id={`detail-tab-${t}`}
            aria-selected={tab === t} aria-controls="detail-tabpanel" tabIndex={tab === t ? 0 : -1}
            className={tab === t ? "detail-tab detail-tab-active" : "detail-tab"} onClick={() => setTab(t)} onKeyDown={onTabKey}>
            {label}
          </button>
        ))}
      </div>
      <div id="detail-tabpanel" role="tabpanel" aria-labelledby={`detail-tab-${tab}`} className="detail-tabpanel" tabIndex={0}>
        {tab === "about" && (
          <>
            {description && (
              <div className={`detail-description${changed.has("description") ? " detail-description-changed" : ""}`}>
                {changed.has("description") && <div className="changed-caption">Updated by enrichment</div>}
                <p dir="auto">
                  <span className="drop-cap">{[...shownDescription.text][0]}</span>
                  {[...shownDescription.text].slice(1).join("")}
                </p>
                {shownDescription.toggles && (
                  <button type="button" className="btn btn-small btn-ghost" aria-expanded={expanded}
                    onClick={() => setExpanded((x) => !x)}>
                    {expanded ? "Show less" : "Read more"}
                  </button>
                )}
              </div>
            )}
            {(m.genres ?? []).length > 0 && (
              <div className="detail-chips">
                <h3>Genres {changed.has("genres") && <span className="updated-mark"><span aria-hidden="true">●</span> updated</span>}</h3>
                <ul>{(m.genres ?? []).map((g) => <li key={g} className="chip">{g}</li>)}</ul>
              </div>
            )}
            {(m.tags ?? []).length > 0 && (
              <div className="detail-chips">
                <h3>Tags {changed.has("tags") && <span className="updated-mark"><span aria-hidden="true">●</span> updated</span>}</h3>
                <ul>{(m.tags ?? []).map((t) => <li key={t} className="chip">{t}</li>)}</ul>
              </div>
            )}
          </>
        )}
        {tab === "chapters" && <ChaptersTab book={book} chapters={chapters} />}
        {tab === "details" && (
          <>
            <div className="detail-cards">
              {card("ISBN", str(raw.isbn), "isbn")}
              {card("ASIN", str(raw.asin), "asin")}
              {card("Year", year, "year")}
              {card("Duration", duration ?? "")}
              {card("Publisher", str(raw.publisher))}
              {card("Language", str(raw.language).toUpperCase())}
            </div>
            {firstPath && (
              <div className="detail-location">
                <h3>File Location</h3>
                <div className="mono">{folderOf(firstPath)}</div>
              </div>
            )}
            {confidence && overall !== null && (
              <div className="confidence">
                <h3>{confidenceLevel(overall)} Confidence</h3>
                <div className={`confidence-overall level-${confidenceLevel(overall).toLowerCase()}`}>{overall}%</div>
                <div className="bar" role="progressbar" aria-label="Overall confidence" aria-valuemin={0} aria-valuemax={100} aria-valuenow={overall}>
                  <div className="bar-fill" style={{ width: `${Math.max(0, Math.min(100, overall))}%` }} />
                </div>
                <dl className="confidence-rows">
                  {(["title", "author", "narrator", "series"] as const).map((k) => {
                    const v = typeof confidence[k] === "number" ? (confidence[k] as number) : 0;
                    return (
                      <div key={k}>
                        <dt>{k[0].toUpperCase() + k.slice(1)}</dt>
                        <dd className={`level-${confidenceLevel(v).toLowerCase()}`}>{v}%</dd>
                      </div>
                    );
                  })}
                </dl>
              </div>
            )}
          </>
        )}
      </div>
      {dialog && (
        <CoverDialog groupId={book.id} title={str(m.title)} author={str(m.author)} isbn={str(raw.isbn) || null}
          onClose={closeDialog} onCoverSet={coverSet} onUpload={upload}
          onDownloadFailed={(error) => toast.error("Failed to download cover", coverDownloadMessage(error))} />
      )}
    </div>
  );
}
