/** The warnings above the settings: what could not be read, and where the secrets are kept. */
export function SettingsNotices({ notices }: { notices: string[] }) {
  if (notices.length === 0) return null;
  return (
    <div className="settings-notices" role="status">
      {notices.map((text) => (
        <p key={text} className="settings-warning">
          {text}
        </p>
      ))}
    </div>
  );
}
