import { useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../app/AppContext";
import { confirmBox, errorText, invoke, messageBox } from "../ipc";
import type { AvailableProvider, Config, ConnectionTest, CustomProvider, SaveNotes } from "../types";
import { AbsCard } from "./AbsCard";
import { AdvancedSection } from "./AdvancedSection";
import { OpenAiCard } from "./OpenAiCard";
import { ProcessingCard } from "./ProcessingCard";
import { ProvidersSection } from "./ProvidersSection";
import { applyEdit, settingsNotices } from "./notices";
import { foundMatch, recordToSave, sampleBook } from "./providerList";
import { SettingsNotices } from "./SettingsNotices";

/**
 * Field edits change a working copy taken when the page opens, written whole by "Save Settings";
 * provider edits are stored at once by their own commands and the list is read again after each.
 * Until the stored list has been read (or when it cannot be), the page shows and saves the list
 * held in the settings record.
 */
export function SettingsForm({ held }: { held: Config }) {
  const { saveConfig } = useApp();
  const [copy, setCopy] = useState<Config>(() => structuredClone(held));
  const [providers, setProviders] = useState<CustomProvider[] | null>(null);
  const [available, setAvailable] = useState<AvailableProvider[]>([]);
  const [providersOpen, setProvidersOpen] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [testing, setTesting] = useState<string | null>(null);
  const [lastTest, setLastTest] = useState<{ providerId: string; success: boolean } | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<SaveNotes | null | undefined>(undefined);
  const mounted = useRef(true);

  const readProviders = useCallback(async () => {
    const list = await invoke<CustomProvider[]>("get_custom_providers");
    if (mounted.current) setProviders(list);
  }, []);

  useEffect(() => {
    mounted.current = true;
    readProviders().catch((e) => console.error("Failed to load providers:", e));
    invoke<AvailableProvider[]>("get_available_providers")
      .then((list) => mounted.current && setAvailable(list))
      .catch((e) => console.error("Failed to load available providers:", e));
    return () => {
      mounted.current = false;
    };
  }, [readProviders]);

  const change = (patch: Partial<Config>) => setCopy((c) => applyEdit(c, patch));

  // A provider edit: the command, then the list read again; any failure is shown as is.
  const editProviders = async (command: string, args: Record<string, unknown>): Promise<boolean> => {
    try {
      await invoke(command, args);
      await readProviders();
      return true;
    } catch (e) {
      await messageBox(errorText(e));
      return false;
    }
  };

  const toggle = (p: CustomProvider) => editProviders("toggle_provider", { providerId: p.provider_id, enabled: !p.enabled });

  const remove = async (p: CustomProvider) => {
    if (!(await confirmBox("Remove?"))) return;
    await editProviders("remove_custom_provider", { providerId: p.provider_id });
  };

  const add = async (id: string) => {
    if (await editProviders("add_abs_agg_provider", { providerId: id })) {
      if (mounted.current) setAddOpen(false);
    }
  };

  const test = async (p: CustomProvider) => {
    setLastTest(null);
    setTesting(p.provider_id);
    let success = false;
    try {
      success = foundMatch(await invoke("test_provider", { providerId: p.provider_id, ...sampleBook(p.provider_id) }));
    } catch {
      success = false;
    }
    if (!mounted.current) return;
    setTesting((t) => (t === p.provider_id ? null : t));
    setLastTest({ providerId: p.provider_id, success });
  };

  const testConnection = async () => {
    try {
      const answer = await invoke<ConnectionTest>("test_abs_connection", { config: copy });
      await messageBox(answer.message);
    } catch (e) {
      await messageBox(`Failed: ${errorText(e)}`);
    }
  };

  const save = async () => {
    setSaving(true);
    const result = await saveConfig(recordToSave(copy, providers));
    if (mounted.current) {
      setSaving(false);
      if (result.success) setSaved(result.notes);
    }
    if (!result.success) await messageBox(`Failed: ${result.error}`);
  };

  return (
    <div className="settings-page">
      <SettingsNotices notices={settingsNotices(copy, saved)} />
      <div className="settings-columns">
        <div className="settings-column">
          <AbsCard copy={copy} onChange={change} onTestConnection={testConnection} />
        </div>
        <div className="settings-column">
          <OpenAiCard copy={copy} onChange={change} />
          <ProcessingCard copy={copy} onChange={change} />
        </div>
      </div>
      <ProvidersSection
        providers={providers ?? copy.custom_providers}
        available={available}
        open={providersOpen}
        onToggleOpen={() => setProvidersOpen((o) => !o)}
        addOpen={addOpen}
        onAddOpen={setAddOpen}
        testing={testing}
        lastTest={lastTest}
        onToggleProvider={toggle}
        onTest={test}
        onRemove={remove}
        onAdd={add}
      />
      <AdvancedSection copy={copy} open={advancedOpen} onToggleOpen={() => setAdvancedOpen((o) => !o)} onChange={change} />
      <div className="settings-save">
        <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
          {saving ? "Saving..." : "Save Settings"}
        </button>
      </div>
    </div>
  );
}
