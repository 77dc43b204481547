import { Plus } from "lucide-react";
import type { AvailableProvider, CustomProvider } from "../types";
import { AddProviderGrid } from "./AddProviderGrid";
import { Collapsible } from "./Collapsible";
import { ProviderRow } from "./ProviderRow";
import { activeCount, addableProviders } from "./providerList";

interface Props {
  providers: readonly CustomProvider[];
  available: readonly AvailableProvider[];
  open: boolean;
  onToggleOpen: () => void;
  addOpen: boolean;
  onAddOpen: (open: boolean) => void;
  testing: string | null;
  lastTest: { providerId: string; success: boolean } | null;
  onToggleProvider: (provider: CustomProvider) => void;
  onTest: (provider: CustomProvider) => void;
  onRemove: (provider: CustomProvider) => void;
  onAdd: (id: string) => void;
}

/** The stored metadata providers with their switches, tests, removal and the add grid. */
export function ProvidersSection(props: Props) {
  const { providers, lastTest } = props;
  return (
    <Collapsible
      title="Metadata Providers"
      tooltip="External sources like Goodreads and Hardcover that are queried during AI enrichment to find book details like descriptions, series info, and publication dates."
      summary={`${activeCount(providers)} active`}
      open={props.open}
      onToggle={props.onToggleOpen}
    >
      <ul className="provider-list">
        {providers.map((p, i) => (
          <ProviderRow
            key={`${p.provider_id}#${i}`}
            provider={p}
            testing={props.testing === p.provider_id}
            lastTest={lastTest && lastTest.providerId === p.provider_id ? lastTest.success : null}
            onToggle={() => props.onToggleProvider(p)}
            onTest={() => props.onTest(p)}
            onRemove={() => props.onRemove(p)}
          />
        ))}
      </ul>
      {props.addOpen ? (
        <AddProviderGrid
          providers={addableProviders(props.available, providers)}
          onAdd={props.onAdd}
          onCancel={() => props.onAddOpen(false)}
        />
      ) : (
        <button type="button" className="btn" onClick={() => props.onAddOpen(true)}>
          <Plus size={14} aria-hidden="true" />
          Add provider
        </button>
      )}
    </Collapsible>
  );
}
