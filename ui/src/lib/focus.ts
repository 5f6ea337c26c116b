import { useCallback, useEffect, useRef } from "react";

// Whether the keyboard focus has gone nowhere: a control that held it was
// disabled or removed, and the engine left it on the page itself.
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

// Puts the focus on `el`, also when the engine still names it the active
// element after disabling it but no longer sends it keys.
export function regainFocus(el: HTMLElement) {
  if (document.activeElement === el) el.blur();
  el.focus();
}

// For a control that is disabled while its own work runs: `hold` is called as
// the work starts; if the control had the focus then, it gets it back once it
// is enabled again, unless the user has put the focus somewhere else meanwhile.
export function useFocusReturn<T extends HTMLElement>(enabled: boolean) {
  const ref = useRef<T>(null);
  const owed = useRef(false);
  const hold = useCallback(() => {
    owed.current = ref.current !== null && document.activeElement === ref.current;
  }, []);
  useEffect(() => {
    const el = ref.current;
    if (!enabled || !owed.current || el === null) return;
    owed.current = false;
    if (focusIsLost() || document.activeElement === el) regainFocus(el);
  }, [enabled]);
  return { ref, hold };
}
