import { useState } from "react";
import { Library, Settings } from "lucide-react";
import logo from "../assets/logo.svg";
import { LibraryPage } from "../library/LibraryPage";
import { SettingsPage } from "../settings/SettingsPage";
import { TabButton } from "./TabButton";

export type TabId = "scanner" | "settings";

/**
 * The header with the two tabs and the active tab's page. Only that page is mounted, so
 * switching tabs discards the page's own state while the application state stays.
 */
export function Shell() {
  const [tab, setTab] = useState<TabId>("scanner");
  return (
    <div className="shell">
      <header className="shell-header">
        <img className="logo" src={logo} alt="Quillane Plen" height={32} />
        <nav role="tablist" aria-label="Pages" className="tabs">
          <TabButton id="scanner" label="Library" icon={Library} active={tab === "scanner"} controls="page"
            onSelect={() => setTab("scanner")} />
          <TabButton id="settings" label="Settings" icon={Settings} active={tab === "settings"} controls="page"
            onSelect={() => setTab("settings")} />
        </nav>
      </header>
      <main id="page" role="tabpanel" aria-labelledby={`tab-${tab}`} className="shell-page">
        {tab === "scanner" ? <LibraryPage key="scanner" /> : <SettingsPage key="settings" />}
      </main>
    </div>
  );
}
