import type { Dispatch, SetStateAction } from "react";
import { useApp } from "../app/AppContext";
import type { Config } from "../types";
import { SettingsForm } from "./SettingsForm";

interface Props {
  /** The working copy kept by the frame across tab switches; null when there are no edits. */
  draft: Config | null;
  onDraftChange: Dispatch<SetStateAction<Config | null>>;
  dirty: boolean;
}

/** The Settings tab. Opens only when the settings were loaded at start-up. */
export function SettingsPage({ draft, onDraftChange, dirty }: Props) {
  const { config } = useApp();
  if (!config) {
    return (
      <div className="settings-page">
        <p className="notice">The settings could not be loaded. Restart the application to try again.</p>
      </div>
    );
  }
  return <SettingsForm held={config} draft={draft} onDraftChange={onDraftChange} dirty={dirty} />;
}
