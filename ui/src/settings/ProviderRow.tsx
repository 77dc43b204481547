import { Check, Trash2, X } from "lucide-react";
import { Switch } from "../controls/Switch";
import type { CustomProvider } from "../types";

interface Props {
  provider: CustomProvider;
  testing: boolean;
  /** The last test's outcome when this provider was the last one tested. */
  lastTest: boolean | null;
  onToggle: () => void;
  onTest: () => void;
  onRemove: () => void;
}

/** One stored provider: its switch and name, the last test's mark, "Test" and remove. */
export function ProviderRow({ provider, testing, lastTest, onToggle, onTest, onRemove }: Props) {
  return (
    <li className="provider-row" data-provider-id={provider.provider_id}>
      <Switch label={provider.name} checked={provider.enabled} dimmed={!provider.enabled} onChange={onToggle} />
      <span className="provider-actions">
        {lastTest === true && <Check className="test-ok" size={16} aria-label="Test passed" role="img" />}
        {lastTest === false && <X className="test-bad" size={16} aria-label="Test failed" role="img" />}
        <button type="button" className="btn btn-small" aria-label={testing ? `Testing ${provider.name}` : `Test ${provider.name}`}
          aria-disabled={testing} onClick={onTest}>
          {testing ? "..." : "Test"}
        </button>
        <button type="button" className="btn btn-icon" aria-label={`Remove ${provider.name}`} onClick={onRemove}>
          <Trash2 size={14} aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}
