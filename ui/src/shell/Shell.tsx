import { useRef, useState, type KeyboardEvent } from "react";
import { Library, Settings } from "lucide-react";
import { useApp } from "../app/AppContext";
import logo from "../assets/logo.svg";
import { LibraryPage } from "../library/LibraryPage";
import { hasUnsavedEdits } from "../settings/draft";
import { SettingsPage } from "../settings/SettingsPage";
import type { Config } from "../types";
import { TabButton } from "./TabButton";

export type TabId = "scanner" | "settings";
const TABS: readonly TabId[] = ["scanner", "settings"];

/**
 * The header (the logo as the page's h1, the two tabs) and the one `main` landmark holding the
 * active tab's page. Only that page is mounted, so switching tabs discards the page's own state
 * while the application state stays; the one exception is the Settings working copy, held here
 * until it is saved or discarded (a dot on the Settings tab marks unsaved edits).
 * The tabs follow the tab pattern: one Tab stop, arrow keys, Home and End move and select.
 */
export function Shell() {
  const { config } = useApp();
  const [tab, setTab] = useState<TabId>("scanner");
  const [draft, setDraft] = useState<Config | null>(null);
  const refs = { scanner: useRef<HTMLButtonElement>(null), settings: useRef<HTMLButtonElement>(null) };
  const dirty = draft !== null && config !== undefined && hasUnsavedEdits(draft, config);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const at = TABS.indexOf(tab);
    const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    const id = TABS[(next + TABS.length) % TABS.length];
    setTab(id);
    refs[id].current?.focus();
  };

  return (
    <div className="shell">
      <header className="shell-header">
        <h1 className="logo-heading">
          <img className="logo" src={logo} alt="Quillane Plen" height={32} />
        </h1>
        <div role="tablist" aria-label="Pages" className="tabs">
          <TabButton id="scanner" label="Library" icon={Library} active={tab === "scanner"} controls="page"
            buttonRef={refs.scanner} onSelect={() => setTab("scanner")} onKeyDown={onKeyDown} />
          <TabButton id="settings" label="Settings" icon={Settings} active={tab === "settings"} controls="page"
            note={dirty ? "unsaved changes" : undefined} buttonRef={refs.settings}
            onSelect={() => setTab("settings")} onKeyDown={onKeyDown} />
        </div>
      </header>
      <main className="shell-page">
        <div id="page" role="tabpanel" aria-labelledby={`tab-${tab}`} className="shell-panel">
          {tab === "scanner" ? (
            <LibraryPage key="scanner" onGoToSettings={() => {
              setTab("settings");
              refs.settings.current?.focus();
            }} />
          ) : (
            <SettingsPage key="settings" draft={draft} onDraftChange={setDraft} dirty={dirty} />
          )}
        </div>
      </main>
    </div>
  );
}
