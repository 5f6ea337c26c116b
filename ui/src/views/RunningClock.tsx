import { useCallback, useEffect, useState } from "react";
import { useVisibleInterval } from "../lib/useVisibleInterval";
import { elapsedSince, hms } from "../lib/time";

interface Props {
  running: boolean;
  startedIso: string | null | undefined;
}

// The one part of the tracker that changes every second; it holds the
// elapsed time itself so that a tick re-renders the clock alone.
export default function RunningClock({ running, startedIso }: Props) {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!running) setElapsed(0);
  }, [running]);
  // The time is worked out anew from the start at each tick, so a page that
  // was hidden shows the right time as soon as it shows again.
  const tick = useCallback(() => setElapsed(elapsedSince(startedIso, Date.now())), [startedIso]);
  useVisibleInterval(tick, 1000, running);

  return (
    <div
      className={`text-4xl font-mono tabular-nums font-medium tracking-tight ${running ? "text-brand-300" : "text-slate-400"}`}
      role="timer"
      aria-label="Elapsed time"
    >
      {hms(elapsed)}
    </div>
  );
}
