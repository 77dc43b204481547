import { useId, useRef, useState, type ReactNode } from "react";
import { Loader2, X } from "lucide-react";
import "./editor.css";
import { ModalFrame } from "../controls/ModalFrame";
import { errorMessage } from "../feedback/errorWording";
import { confirmBox, invoke } from "../ipc";
import type { BookMetadata } from "../types";
import {
  buttonMessage,
  ageRequest, applyAgeAnswer, applySeriesAnswer, applyTitleAnswer, hasEdits, seriesRequest, setAbridged, setField,
  shownText, titleRequest, type AgeAnswer, type ButtonOutcome, type ResolverAnswer,
} from "./editorRules";

interface Props {
  metadata: BookMetadata;
  groupName: string;
  folder: string;
  onCancel(): void;
  onSave(copy: BookMetadata): void;
}

type Running = "title" | "series" | "age" | null;

const LANGUAGES: ReadonlyArray<[string, string]> = [
  ["", "Select..."], ["en", "English"], ["es", "Spanish"], ["fr", "French"], ["de", "German"], ["it", "Italian"],
  ["pt", "Portuguese"], ["ja", "Japanese"], ["zh", "Chinese"],
];
const AGE_RATINGS: ReadonlyArray<[string, string]> = [
  ["", "Select..."], ["Childrens", "Children's"], ["Teens", "Teens"], ["Young Adult", "Young Adult"], ["Adult", "Adult"],
];
const CONTENT_RATINGS: ReadonlyArray<[string, string]> = [
  ["", "Select..."], ["G", "G - General Audiences"], ["PG", "PG - Parental Guidance"],
  ["PG-13", "PG-13 - Parents Strongly Cautioned"], ["R", "R - Restricted"], ["X", "X - Adults Only"],
];

const BUTTONS: ReadonlyArray<{ id: Exclude<Running, null>; label: string; tip: string; busy: string }> = [
  { id: "title", label: "Fix Title", tip: "Fix title, author, and subtitle", busy: "Fixing..." },
  { id: "series", label: "Fix Series", tip: "Look up series name and book number via Audible", busy: "Looking up..." },
  { id: "age", label: "Lookup Age", tip: "Search web for age rating (Goodreads, etc.)", busy: "Searching..." },
];

export const DISCARD_QUESTION = "Discard your unsaved changes to this book?";

/**
 * "Edit Metadata": one book's working copy, the three model buttons and Save. Every edit and
 * every button's answer changes only the copy; "Save Changes" hands it over. Escape, Cancel and
 * the close button cancel, asking first when the copy holds edits; a press outside the dialog
 * does nothing.
 */
export function BookEditor({ metadata, groupName, folder, onCancel, onSave }: Props) {
  const [copy, setCopy] = useState<BookMetadata>(() => ({ ...metadata }));
  const [running, setRunning] = useState<Running>(null);
  const [message, setMessage] = useState("");
  // The genres text stays as typed while the field has focus, so a trailing comma can be typed.
  const [genresText, setGenresText] = useState<string | null>(null);
  const latest = useRef(copy);
  latest.current = copy;
  const headingId = useId();
  const base = useId();

  const cancel = async () => {
    if (hasEdits(metadata, latest.current) && !(await confirmBox(DISCARD_QUESTION))) return;
    onCancel();
  };

  const run = async (id: Exclude<Running, null>) => {
    if (running) return;
    setMessage("");
    setRunning(id);
    const c = latest.current;
    try {
      let out: ButtonOutcome;
      let notes: unknown = null;
      let succeeded: boolean;
      if (id === "title" || id === "series") {
        const answer = id === "title"
          ? await invoke<ResolverAnswer>("resolve_title", { request: titleRequest(c, groupName, folder) })
          : await invoke<ResolverAnswer>("resolve_series", { request: seriesRequest(c) });
        out = id === "title" ? applyTitleAnswer(c, answer) : applySeriesAnswer(c, answer);
        notes = (answer as { result?: { notes?: unknown } | null } | null)?.result?.notes;
        succeeded = answer?.success === true && Boolean(answer.result);
      } else {
        const answer = await invoke<AgeAnswer>("resolve_book_age_rating", { request: ageRequest(c) });
        out = applyAgeAnswer(c, answer);
        succeeded = answer?.success === true;
      }
      // The answer applies to the copy as it is now, so edits typed meanwhile stay.
      setCopy((now) => {
        const next = { ...now };
        for (const [k, v] of Object.entries(out.copy)) if (v !== c[k]) next[k] = v;
        return next;
      });
      // Said in words: what changed, why it failed, or why the values come from the folder name.
      setMessage(buttonMessage(c, out, notes, succeeded));
    } catch (error) {
      setMessage(errorMessage(error));
    } finally {
      setRunning(null);
    }
  };

  const field = (key: string, label: string, opts: { placeholder?: string; hint?: string; area?: boolean; type?: string } = {}) => {
    const id = `${base}-${key}`;
    const value = key === "genres" && genresText !== null ? genresText : shownText(copy, key);
    const change = (text: string) => {
      if (key === "genres") setGenresText(text);
      setCopy((c) => setField(c, key, text));
    };
    return (
      <div className="editor-field">
        <label htmlFor={id}>
          {label}
          {opts.hint && <span className="editor-hint"> {opts.hint}</span>}
        </label>
        {opts.area ? (
          <textarea id={id} className="input editor-area" dir="auto" rows={4} value={value} placeholder={opts.placeholder} onChange={(e) => change(e.target.value)} />
        ) : (
          <input id={id} className="input" dir="auto" type={opts.type ?? "text"} value={value} placeholder={opts.placeholder}
            onChange={(e) => change(e.target.value)}
            onFocus={key === "genres" ? () => setGenresText(shownText(latest.current, "genres")) : undefined}
            onBlur={key === "genres" ? () => setGenresText(null) : undefined} />
        )}
      </div>
    );
  };

  const choice = (key: string, label: string, options: ReadonlyArray<[string, string]>) => {
    const id = `${base}-${key}`;
    const current = shownText(copy, key);
    return (
      <div className="editor-field">
        <label htmlFor={id}>{label}</label>
        <select id={id} className="input" value={current} onChange={(e) => setCopy((c) => setField(c, key, e.target.value))}>
          {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
          {/* A value from a lookup that is not among the choices is shown as it is. */}
          {!options.some(([v]) => v === current) && <option value={current}>{current}</option>}
        </select>
      </div>
    );
  };

  const row = (...children: ReactNode[]) => <div className="editor-row">{children.map((c, i) => <div key={i}>{c}</div>)}</div>;
  const good = message.startsWith("✓");

  return (
    <ModalFrame labelledBy={headingId} className="book-editor" onEscape={cancel} initialFocus="input">
      <div className="modal-head">
        <div>
          <h2 id={headingId}>Edit Metadata</h2>
          <div className="modal-sub" dir="auto">{groupName}</div>
        </div>
        <button type="button" className="btn btn-icon btn-ghost" aria-label="Close" onClick={() => void cancel()}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <section className="editor-ai" aria-labelledby={`${base}-ai`}>
        <h3 id={`${base}-ai`}>AI-Powered Fixes</h3>
        <div className="editor-ai-buttons">
          {BUTTONS.map((b) => (
            // aria-disabled rather than disabled: the pressed button keeps focus, so Escape and Tab
            // still work inside the dialog while it runs.
            <button key={b.id} type="button" className="btn" title={b.tip} aria-disabled={running !== null}
              aria-busy={running === b.id} onClick={() => run(b.id)}>
              {running === b.id ? (
                <><Loader2 className="spin" size={14} aria-hidden="true" /> {b.busy}</>
              ) : b.label}
            </button>
          ))}
        </div>
        <div role="status" className={`editor-message ${message ? (good ? "good" : "bad") : ""}`}>{message}</div>
      </section>
      <form className="editor-form" onSubmit={(e) => { e.preventDefault(); onSave(latest.current); }}>
        {field("title", "Title")}
        {field("subtitle", "Subtitle", { placeholder: "Optional" })}
        {field("author", "Author")}
        {field("narrator", "Narrator", { placeholder: "Optional" })}
        {row(field("series", "Series", { placeholder: "Optional" }), field("sequence", "Book Number", { placeholder: "Optional" }))}
        {field("genres", "Genres", { hint: "(comma-separated, max 3)", placeholder: "Fiction, Fantasy, Adventure" })}
        {row(field("publisher", "Publisher", { placeholder: "Optional" }), field("year", "Year", { placeholder: "YYYY" }))}
        {field("description", "Description", { placeholder: "Optional", area: true })}
        {row(field("isbn", "ISBN", { placeholder: "Optional" }), field("asin", "ASIN", { placeholder: "Optional" }))}
        {row(
          choice("language", "Language", LANGUAGES),
          field("runtime_minutes", "Runtime (min)", { placeholder: "Minutes", type: "number" }),
          <label className="editor-check">
            <input type="checkbox" checked={copy.abridged === true} onChange={(e) => setCopy((c) => setAbridged(c, e.target.checked))} />
            Abridged
          </label>,
        )}
        {row(choice("age_rating", "Age Rating", AGE_RATINGS), choice("content_rating", "Content Rating", CONTENT_RATINGS))}
        <div className="editor-actions">
          <button type="button" className="btn" onClick={() => void cancel()}>Cancel</button>
          <button type="submit" className="btn btn-primary">Save Changes</button>
        </div>
      </form>
    </ModalFrame>
  );
}
