import { useEffect, useState } from "react";
import { getCurrentTimer, onIdleResumed, onIdleThreshold, session } from "./bridge/commands";
import type { IdleEvent } from "./bridge/types";
import { isSignedIn, useAuthStore } from "./stores/auth";
import { useTimerStore } from "./stores/timer";
import IdlePrompt from "./views/IdlePrompt";
import LoginView from "./views/LoginView";
import RestartBanner from "./views/RestartBanner";
import TrackerView from "./views/TrackerView";

export default function App() {
  const auth = useAuthStore((s) => s.auth);
  const initialized = useAuthStore((s) => s.initialized);
  const [idle, setIdle] = useState<IdleEvent | null>(null);

  useEffect(() => {
    let alive = true;
    const { setAuth, markInitialized } = useAuthStore.getState();
    (async () => {
      try {
        const state = await session();
        if (!alive) return;
        setAuth(state);
        const timer = await getCurrentTimer();
        if (!alive) return;
        useTimerStore.getState().setTimer(timer);
      } catch {
        // Start-up reads fail quietly: the page goes on signed out or without a session.
      }
      if (alive) markInitialized();
    })();
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    let alive = true;
    const ends: Array<() => void> = [];
    const keep = (end: () => void) => {
      if (alive) ends.push(end);
      else end();
      return alive;
    };
    (async () => {
      try {
        if (!keep(await onIdleThreshold((e) => setIdle(e)))) return;
        keep(await onIdleResumed(() => setIdle(null)));
      } catch {
        // Without the subscriptions the page runs without the idle prompt.
      }
    })();
    return () => {
      alive = false;
      ends.forEach((end) => end());
    };
  }, []);

  if (!initialized) {
    return (
      <div className="h-screen flex items-center justify-center">
        <div
          className="w-8 h-8 border-2 border-slate-700 border-t-brand-500 rounded-full animate-spin"
          role="progressbar"
          aria-label="Loading"
        />
      </div>
    );
  }

  const signedIn = isSignedIn(auth);
  // One window-high column, so that the banner pushes the view down instead
  // of making the whole page scroll.
  // The idle prompt stands beside the column, so that it can make the whole
  // column inert while it is open.
  return (
    <>
      <div className="h-screen flex flex-col">
        <RestartBanner />
        {signedIn ? <TrackerView /> : <LoginView />}
      </div>
      {signedIn && idle && <IdlePrompt idle={idle} onClose={() => setIdle(null)} />}
    </>
  );
}
