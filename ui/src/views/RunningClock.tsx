import { useEffect, useState } from "react";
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
    if (!running) {
      setElapsed(0);
      return;
    }
    // No tick while the page is hidden (window minimised): nothing would be
    // seen, and the time is worked out anew from the start when it shows.
    let timer: ReturnType<typeof setInterval> | undefined;
    const tick = () => setElapsed(elapsedSince(startedIso, Date.now()));
    const follow = () => {
      clearInterval(timer);
      timer = undefined;
      if (document.hidden) return;
      tick();
      timer = setInterval(tick, 1000);
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      clearInterval(timer);
    };
  }, [running, startedIso]);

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
