import { useCallback, useEffect, useRef, useState } from "react";
import { requestRestart, sessionInfo } from "../bridge/commands";
import { useVisibleInterval } from "../lib/useVisibleInterval";

const POLL_MS = 15_000;

export default function RestartBanner() {
  const [needed, setNeeded] = useState(false);

  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const poll = useCallback(() => {
    sessionInfo().then(
      (info) => {
        if (alive.current) setNeeded(info?.needs_relogin === true);
      },
      () => undefined,
    );
  }, []);
  useVisibleInterval(poll, POLL_MS);

  if (!needed) return null;
  return (
    <div
      className="px-3 py-2 bg-amber-500/15 border-b border-amber-500/30 text-amber-200 text-[11px] leading-snug flex-shrink-0"
      role="alert"
    >
      <div className="flex items-start gap-2">
        <span className="mt-[1px]" aria-hidden="true">
          {"\u26a0\ufe0f"}
        </span>
        <div className="flex-1">
          <div className="mt-0.5">To function properly, the application needs you to restart your system once.</div>
          <div className="mt-1.5">
            <button
              type="button"
              className="px-2.5 py-1 rounded bg-amber-500/30 hover:bg-amber-500/40 text-amber-100 font-semibold"
              onClick={() => {
                requestRestart().catch(() => undefined);
              }}
            >
              Restart now
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
