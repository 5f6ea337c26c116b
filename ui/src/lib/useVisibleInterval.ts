import { useEffect } from "react";

// Runs `run` at once and then every `periodMs` while the page is shown.
// While it is hidden (window minimised) nothing would be seen, so nothing
// runs; `run` comes at once when the page shows again.
export function useVisibleInterval(run: () => void, periodMs: number, active = true) {
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const follow = () => {
      clearInterval(timer);
      timer = undefined;
      if (document.hidden) return;
      run();
      timer = setInterval(run, periodMs);
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      clearInterval(timer);
    };
  }, [run, periodMs, active]);
}
