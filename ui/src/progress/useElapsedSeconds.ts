import { useEffect, useRef, useState } from "react";
import { elapsedSeconds } from "./time";

const TICK_MS = 500;

/**
 * Whole seconds since `running` first became true, recounted every 500 ms. The count freezes
 * while `stopped` and is reset to 0 when `running` becomes false.
 */
export function useElapsedSeconds(running: boolean, stopped: boolean): number {
  const start = useRef<number | null>(null);
  const [elapsed, setElapsed] = useState(0);

  useEffect(() => {
    if (!running) {
      start.current = null;
      setElapsed(0);
      return;
    }
    if (start.current === null) start.current = Date.now();
    if (stopped) return;
    const since = start.current;
    const timer = setInterval(() => setElapsed(elapsedSeconds(since, Date.now())), TICK_MS);
    return () => clearInterval(timer);
  }, [running, stopped]);

  return elapsed;
}
