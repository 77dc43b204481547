// The application-wide state: the settings record and the in-memory library. Owned by
// AppProvider for the life of the page; read with useApp.
import { createContext, useContext } from "react";
import type { BookGroup, Config, SaveNotes } from "../types";

export type SaveResult = { success: true; notes: SaveNotes | null } | { success: false; error: string };

export type GroupsUpdate = BookGroup[] | ((current: BookGroup[]) => BookGroup[]);

export interface AppState {
  /** The settings as `get_config` answered them; undefined when loading failed. */
  config: Config | undefined;
  /** Saves the whole record; never rejects. On success the held settings become `config`. */
  saveConfig(config: Config): Promise<SaveResult>;
  groups: BookGroup[];
  /** Replaces the library, or applies an update to the list current at that moment. */
  setGroups(update: GroupsUpdate): void;
}

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("useApp must be used within AppProvider");
  return state;
}
