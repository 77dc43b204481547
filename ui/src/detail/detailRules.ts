// How the detail panel writes times, durations, confidence and long descriptions.

/** A chapter time in seconds: "{h}:{mm}:{ss}" from an hour on, else "{m}:{ss}"; "--:--" when missing. */
export function chapterTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "--:--";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** The runtime as the panel writes it: "{h}h {m}m" from an hour, else "{m} min"; null without one. */
export function panelDuration(minutes: unknown): string | null {
  if (typeof minutes !== "number" || !(minutes > 0)) return null;
  const whole = Math.floor(minutes);
  return whole >= 60 ? `${Math.floor(whole / 60)}h ${whole % 60}m` : `${whole} min`;
}

export type ConfidenceLevel = "High" | "Medium" | "Low";

export function confidenceLevel(value: number): ConfidenceLevel {
  return value >= 85 ? "High" : value >= 60 ? "Medium" : "Low";
}

/** Characters of a description shown while it is collapsed. */
export const DESCRIPTION_PREVIEW = 300;

/** The description as shown, and whether it has a "Read more" / "Show less" toggle. */
export function descriptionShown(text: string, expanded: boolean): { text: string; toggles: boolean } {
  const chars = [...text];
  const toggles = chars.length > DESCRIPTION_PREVIEW;
  if (!toggles || expanded) return { text, toggles };
  return { text: `${chars.slice(0, DESCRIPTION_PREVIEW).join("")}...`, toggles };
}

/** The folder of a file: its path without the last "/" segment. */
export function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? "/" : path;
}
