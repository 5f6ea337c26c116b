import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { stopTimer } from "../bridge/commands";
import type { IdleEvent } from "../bridge/types";
import { keyOf } from "../lib/keys";
import { useTimerStore } from "../stores/timer";

export function idleHeading(idleSeconds: number): string {
  const n = Math.floor((Number.isFinite(idleSeconds) ? idleSeconds : 0) / 60);
  return `You've been idle for ${n} minute${n === 1 ? "" : "s"}`;
}

export default function IdlePrompt({ idle, onClose }: { idle: IdleEvent; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const body = document.body;
    const before = body.style.overflow;
    body.style.overflow = "hidden";
    return () => {
      mounted.current = false;
      body.style.overflow = before;
    };
  }, []);

  const overlay = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLButtonElement>(null);

  // A modal dialog: the page behind it is inert (no focus, no pointer, out of
  // the accessibility tree) while it is open, it takes the focus on the
  // choice that changes nothing, and gives the focus back where it was.
  // Before paint, while the focus still is where the user left it.
  useLayoutEffect(() => {
    const before = document.activeElement;
    const behind = [...(overlay.current?.parentElement?.children ?? [])].filter(
      (el) => el !== overlay.current && !el.hasAttribute("inert"),
    );
    behind.forEach((el) => el.setAttribute("inert", ""));
    keep.current?.focus();
    return () => {
      behind.forEach((el) => el.removeAttribute("inert"));
      if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
    };
  }, []);

  // Tab and Shift+Tab go round the dialog's buttons; Escape keeps the idle time.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const key = keyOf(e);
      if (key === "Escape") {
        e.preventDefault();
        if (!busyNow.current) onCloseNow.current();
        return;
      }
      if (key !== "Tab") return;
      e.preventDefault();
      const stops = [...(card.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
      if (stops.length === 0) return card.current?.focus();
      const at = stops.indexOf(document.activeElement as HTMLButtonElement);
      const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
      stops[next].focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);

  const busyNow = useRef(busy);
  busyNow.current = busy;
  const onCloseNow = useRef(onClose);
  onCloseNow.current = onClose;

  const discard = async () => {
    // Both buttons are disabled while the stop runs: the card holds the focus meanwhile.
    card.current?.focus();
    setBusy(true);
    try {
      // The stop's answer counts even when the prompt was closed meanwhile.
      useTimerStore.getState().setTimer(await stopTimer(null));
    } catch {
      // Nothing to show: the prompt closes all the same.
    }
    // A prompt already closed by the core must not close a newer one.
    if (mounted.current) {
      setBusy(false);
      onClose();
    }
  };

  return (
    <div
      ref={overlay}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 backdrop-blur-sm p-6"
      role="dialog"
      aria-modal="true"
      aria-labelledby="idle-heading"
      aria-describedby="idle-question"
    >
      <div
        ref={card}
        tabIndex={-1}
        className="bg-slate-900 border border-slate-700 rounded-xl shadow-2xl max-w-sm w-full p-6 focus:outline-none"
      >
        <div className="w-12 h-12 mx-auto mb-3 rounded-full bg-yellow-500/15 border border-yellow-500/30 flex items-center justify-center">
          <span className="text-yellow-300 text-2xl" aria-hidden="true">
            {"\u23f3"}
          </span>
        </div>
        <h2 id="idle-heading" className="text-base font-semibold text-white text-center">
          {idleHeading(idle.idle_seconds)}
        </h2>
        <p id="idle-question" className="mt-1.5 text-sm text-slate-400 text-center">
          What would you like to do with this idle time?
        </p>
        <div className="mt-5 grid grid-cols-2 gap-2.5">
          <button
            type="button"
            className="py-2 px-3 bg-slate-800 hover:bg-slate-700 border border-slate-700 text-slate-200 text-sm rounded-lg disabled:opacity-50 transition-colors"
            disabled={busy}
            onClick={discard}
          >
            Discard &amp; stop
          </button>
          <button
            ref={keep}
            type="button"
            className="py-2 px-3 bg-brand-600 hover:bg-brand-500 text-white text-sm rounded-lg disabled:opacity-50 transition-colors"
            disabled={busy}
            onClick={onClose}
          >
            Keep idle time
          </button>
        </div>
        <p className="mt-3 text-[10px] text-slate-600 text-center">
          Workspace policy decides whether idle time is billable.
        </p>
      </div>
    </div>
  );
}
