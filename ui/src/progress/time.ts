// Time texts of the progress displays.

/** "{m}m {s}s" from one minute, else "{s}s"; negative values count as 0. */
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return m >= 1 ? `${m}m ${s}s` : `${s}s`;
}

/** Whole seconds from `since` to `now` (both in ms). */
export function elapsedSeconds(since: number, now: number): number {
  return Math.max(0, Math.floor((now - since) / 1000));
}
