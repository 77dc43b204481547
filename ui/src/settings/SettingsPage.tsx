import { useApp } from "../app/AppContext";
import { SettingsForm } from "./SettingsForm";

/** The Settings tab. Opens only when the settings were loaded at start-up. */
export function SettingsPage() {
  const { config } = useApp();
  if (!config) {
    return (
      <div className="settings-page">
        <p className="notice">The settings could not be loaded. Restart the application to try again.</p>
      </div>
    );
  }
  return <SettingsForm held={config} />;
}
