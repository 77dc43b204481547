import { useId } from "react";
import { InfoTip, useInfoTip } from "../controls/InfoTip";
import { Switch } from "../controls/Switch";
import type { Config } from "../types";
import { Card } from "./Card";
import { SPEED_PRESETS, presetOf } from "./presets";

/** Speed preset and the two switches about writing. */
export function ProcessingCard({ copy, onChange }: { copy: Config; onChange: (patch: Partial<Config>) => void }) {
  const speedId = useId();
  const speedTip = useInfoTip();
  return (
    <Card title="Processing" tooltip="Controls how metadata gets processed and written to your audiobook files.">
      <div className="field">
        <div className="field-label">
          <label htmlFor={speedId}>Speed</label>
          <InfoTip
            link={speedTip}
            text="How many books to process at the same time. Conservative is safest for rate limits. Extreme processes 4x as many in parallel but may hit OpenAI rate limits on lower-tier plans."
          />
        </div>
        <select
          id={speedId}
          className="input"
          value={presetOf(copy)}
          onChange={(e) => onChange({ performance_preset: e.target.value })}
          {...speedTip.control}
        >
          {SPEED_PRESETS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </div>
      <Switch
        label="Backup before writing"
        checked={copy.backup_tags}
        onChange={(backup_tags) => onChange({ backup_tags })}
        tooltip="Saves a copy of the original tags before overwriting them. After a write, an undo toast appears that lets you restore the originals. Backups are stored in the app's cache directory and persist until the next write."
      />
      <Switch
        label="Only allow approved genres"
        checked={copy.genre_enforcement}
        onChange={(genre_enforcement) => onChange({ genre_enforcement })}
        tooltip="When enabled, only genres from the built-in approved list can be written to files. Any freeform or AI-generated genres that don't match the list are silently dropped."
      />
    </Card>
  );
}
