import { useEffect, useRef } from "react";
import { Plus } from "lucide-react";
import type { AvailableProvider, CustomProvider } from "../types";
import { AddProviderGrid } from "./AddProviderGrid";
import { Collapsible } from "./Collapsible";
import { ProviderRow } from "./ProviderRow";
import { activeCount, addableProviders, aggregatorUnconfigured } from "./providerList";
import type { ProviderFocus } from "./SettingsForm";

interface Props {
  providers: readonly CustomProvider[];
  available: readonly AvailableProvider[];
  open: boolean;
  onToggleOpen: () => void;
  addOpen: boolean;
  onAddOpen: (open: boolean) => void;
  testing: string | null;
  lastTest: { providerId: string; success: boolean } | null;
  /** The last provider test's outcome in words, announced as it changes. */
  testMessage: string;
  /** Where focus goes once the list is drawn; cleared with onFocusDone. */
  focusRequest: ProviderFocus | null;
  onFocusDone: () => void;
  onToggleProvider: (provider: CustomProvider) => void;
  onTest: (provider: CustomProvider) => void;
  onRemove: (provider: CustomProvider) => void;
  onAdd: (id: string) => void;
}

/** The stored metadata providers with their switches, tests, removal and the add grid. */
export function ProvidersSection(props: Props) {
  const { providers, lastTest, focusRequest, onFocusDone } = props;
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!focusRequest || !body.current) return;
    let target: HTMLElement | null;
    if (focusRequest === "grid") target = body.current.querySelector(".add-grid button");
    else if (focusRequest === "add-button") target = body.current.querySelector(".add-provider");
    else {
      const id = focusRequest.provider;
      const row = Array.from(body.current.querySelectorAll<HTMLElement>("[data-provider-id]")).find((r) => r.dataset.providerId === id);
      target = row?.querySelector('[role="switch"]') ?? null;
    }
    if (!target) return; // not drawn yet: tried again on the next change
    target.focus();
    onFocusDone();
  }, [focusRequest, onFocusDone, providers, props.addOpen]);

  return (
    <Collapsible
      title="Metadata Providers"
      tooltip="External sources like Goodreads and Hardcover that are queried during AI enrichment to find book details like descriptions, series info, and publication dates."
      summary={`${activeCount(providers)} active`}
      open={props.open}
      onToggle={props.onToggleOpen}
    >
      <div className="providers-body" ref={body}>
        {aggregatorUnconfigured(providers) && (
          <p className="provider-notice" role="note">
            No metadata aggregator address is configured for this build, so the built-in providers are
            switched off: searches through them cannot reach anything until an aggregator address is set.
          </p>
        )}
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
        <p className="provider-test-result" role="status">
          {props.testMessage}
        </p>
        {props.addOpen ? (
          <AddProviderGrid
            providers={addableProviders(props.available, providers)}
            onAdd={props.onAdd}
            onCancel={() => props.onAddOpen(false)}
          />
        ) : (
          <button type="button" className="btn add-provider" onClick={() => props.onAddOpen(true)}>
            <Plus size={14} aria-hidden="true" />
            Add provider
          </button>
        )}
      </div>
    </Collapsible>
  );
}
