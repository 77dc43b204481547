import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { useApp } from "../app/AppContext";
import { useToast } from "../toast/ToastContext";
import { confirmBox, errorText, invoke, messageBox } from "../ipc";
import { errorMessage } from "../feedback/errorWording";
import type { AvailableProvider, Config, ConnectionTest, CustomProvider, SaveNotes } from "../types";
import { AbsCard } from "./AbsCard";
import { AdvancedSection } from "./AdvancedSection";
import { OpenAiCard } from "./OpenAiCard";
import { ProcessingCard } from "./ProcessingCard";
import { ProvidersSection } from "./ProvidersSection";
import { saveFailureText } from "./draft";
import { applyEdit, settingsNotices } from "./notices";
import { foundMatch, recordToSave, sampleBook } from "./providerList";
import { SettingsNotices } from "./SettingsNotices";

/** Where focus goes once the provider list has been drawn again. */
export type ProviderFocus = { provider: string } | "add-button" | "grid";

interface Props {
  held: Config;
  draft: Config | null;
  onDraftChange: Dispatch<SetStateAction<Config | null>>;
  dirty: boolean;
}

/**
 * Field edits change a working copy (the frame's draft, else the held settings), written whole by
 * "Save Settings"; provider edits are stored at once by their own commands and the list is read
 * again after each. Until the stored list has been read (or when it cannot be), the page shows
 * and saves the list held in the settings record.
 * Conventions kept by every page: a busy button stays focusable and says so with
 * `aria-disabled`; after a control goes away focus moves to a sensible neighbour; outcomes are
 * announced through one live region each (never `role="alert"` inside another live region).
 */
export function SettingsForm({ held, draft, onDraftChange, dirty }: Props) {
  const { saveConfig } = useApp();
  const toast = useToast();
  const copy = draft ?? held;
  const [providers, setProviders] = useState<CustomProvider[] | null>(null);
  const [available, setAvailable] = useState<AvailableProvider[]>([]);
  const [providersOpen, setProvidersOpen] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [testing, setTesting] = useState<string | null>(null);
  const [lastTest, setLastTest] = useState<{ providerId: string; success: boolean } | null>(null);
  const [testMessage, setTestMessage] = useState("");
  const [focusRequest, setFocusRequest] = useState<ProviderFocus | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saved, setSaved] = useState<SaveNotes | null | undefined>(undefined);
  const saveButton = useRef<HTMLButtonElement>(null);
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

  const change = (patch: Partial<Config>) => onDraftChange((d) => applyEdit(d ?? held, patch));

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

  const shownProviders = providers ?? copy.custom_providers;

  const toggle = (p: CustomProvider) => editProviders("toggle_provider", { providerId: p.provider_id, enabled: !p.enabled });

  const remove = async (p: CustomProvider) => {
    if (!(await confirmBox(`Remove ${p.name}?`))) return;
    const at = shownProviders.findIndex((q) => q.provider_id === p.provider_id);
    const neighbour = shownProviders[at + 1] ?? shownProviders[at - 1];
    if (await editProviders("remove_custom_provider", { providerId: p.provider_id })) {
      if (mounted.current) setFocusRequest(neighbour && neighbour.provider_id !== p.provider_id ? { provider: neighbour.provider_id } : "add-button");
    }
  };

  const add = async (id: string) => {
    if (await editProviders("add_abs_agg_provider", { providerId: id })) {
      if (!mounted.current) return;
      setAddOpen(false);
      setFocusRequest({ provider: id });
    }
  };

  const openAdd = (open: boolean) => {
    setAddOpen(open);
    setFocusRequest(open ? "grid" : "add-button");
  };

  const test = async (p: CustomProvider) => {
    if (testing === p.provider_id) return;
    const book = sampleBook(p.provider_id);
    setLastTest(null);
    setTesting(p.provider_id);
    setTestMessage(`Testing ${p.name}...`);
    let success = false;
    let reason: string;
    try {
      success = foundMatch(await invoke("test_provider", { providerId: p.provider_id, ...book }));
      reason = success ? `found "${book.title}"` : `no match for "${book.title}" by ${book.author}`;
    } catch (e) {
      reason = errorMessage(e).replace(/\.$/, "");
    }
    if (!mounted.current) return;
    setTesting((t) => (t === p.provider_id ? null : t));
    setLastTest({ providerId: p.provider_id, success });
    setTestMessage(`${p.name} test ${success ? "passed" : "failed"}: ${reason}.`);
  };

  // One test at a time: a press while one runs does nothing, and the button shows it is busy.
  const [testingConnection, setTestingConnection] = useState(false);
  const connectionTest = useRef(false);
  const testConnection = async () => {
    if (connectionTest.current) return;
    connectionTest.current = true;
    setTestingConnection(true);
    let text: string;
    try {
      const answer = await invoke<ConnectionTest>("test_abs_connection", { config: copy });
      text = answer.message;
    } catch (e) {
      text = `Failed: ${errorMessage(e)}`;
    }
    connectionTest.current = false;
    if (mounted.current) setTestingConnection(false);
    await messageBox(text);
  };

  const save = async () => {
    if (saving) return;
    const sent = draft;
    setSaving(true);
    setSaveError(null);
    const result = await saveConfig(recordToSave(copy, providers));
    if (result.success) {
      // Edits typed while the save ran stay in the working copy.
      onDraftChange((d) => (d === sent ? null : d));
      toast.success("Settings saved");
    }
    if (mounted.current) {
      setSaving(false);
      if (result.success) setSaved(result.notes);
      else setSaveError(saveFailureText(result.error));
    } else if (!result.success) {
      toast.error("Settings not saved", saveFailureText(result.error), 0);
    }
  };

  const discard = () => {
    onDraftChange(null);
    setSaveError(null);
    saveButton.current?.focus();
  };

  return (
    <div className="settings-page">
      <SettingsNotices notices={settingsNotices(copy, saved)} />
      <div className="settings-columns">
        <div className="settings-column">
          <AbsCard copy={copy} onChange={change} onTestConnection={testConnection} testing={testingConnection} />
        </div>
        <div className="settings-column">
          <OpenAiCard copy={copy} onChange={change} />
          <ProcessingCard copy={copy} onChange={change} />
        </div>
      </div>
      <ProvidersSection
        providers={shownProviders}
        available={available}
        open={providersOpen}
        onToggleOpen={() => setProvidersOpen((o) => !o)}
        addOpen={addOpen}
        onAddOpen={openAdd}
        testing={testing}
        lastTest={lastTest}
        testMessage={testMessage}
        focusRequest={focusRequest}
        onFocusDone={() => setFocusRequest(null)}
        onToggleProvider={toggle}
        onTest={test}
        onRemove={remove}
        onAdd={add}
      />
      <AdvancedSection copy={copy} open={advancedOpen} onToggleOpen={() => setAdvancedOpen((o) => !o)} onChange={change} />
      <div className="settings-save">
        <button type="button" ref={saveButton} className="btn btn-primary" aria-disabled={saving}
          aria-describedby="save-feedback" onClick={save}>
          {saving ? "Saving..." : "Save Settings"}
        </button>
        {dirty && (
          <>
            <button type="button" className="btn btn-ghost" onClick={discard}>
              Discard changes
            </button>
            <span className="unsaved-marker">
              <span className="unsaved-dot" aria-hidden="true" />
              Unsaved changes
            </span>
          </>
        )}
        <div id="save-feedback" className="save-feedback" role="alert">
          {saveError}
        </div>
      </div>
    </div>
  );
}
