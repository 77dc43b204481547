import type { AvailableProvider } from "../types";

interface Props {
  providers: readonly AvailableProvider[];
  onAdd: (id: string) => void;
  onCancel: () => void;
}

/** The aggregator providers that can still be added, one button each, and "Cancel". */
export function AddProviderGrid({ providers, onAdd, onCancel }: Props) {
  return (
    <div className="add-grid" role="group" aria-label="Available providers">
      {providers.map((p) => (
        <button key={p.id} type="button" className="btn add-grid-item" onClick={() => onAdd(p.id)}>
          {p.name}
        </button>
      ))}
      <button type="button" className="btn btn-ghost" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
