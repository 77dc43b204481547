import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "../ipc";
import type { BookGroup, Config, SaveNotes } from "../types";
import { AppContext, type AppState, type SaveResult } from "./AppContext";

/** Loads the settings once, shows "Loading..." until that settles, then holds the app state. */
export function AppProvider({ children }: { children: ReactNode }) {
  const [config, setConfig] = useState<Config | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const [groups, setGroups] = useState<BookGroup[]>([]);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    invoke<Config>("get_config")
      .then((loaded) => setConfig(loaded))
      .catch((error: unknown) => console.error("Failed to load config:", error))
      .finally(() => setLoading(false));
  }, []);

  const saveConfig = useCallback(async (next: Config): Promise<SaveResult> => {
    let notes: SaveNotes | null;
    try {
      notes = (await invoke<SaveNotes | null>("save_config", { config: next })) ?? null;
    } catch (error) {
      return { success: false, error: String(error) };
    }
    setConfig(next);
    return { success: true, notes };
  }, []);

  const state = useMemo<AppState>(
    () => ({ config, saveConfig, groups, setGroups }),
    [config, saveConfig, groups],
  );

  if (loading) {
    return <div className="page-loading">Loading...</div>;
  }
  return <AppContext.Provider value={state}>{children}</AppContext.Provider>;
}
