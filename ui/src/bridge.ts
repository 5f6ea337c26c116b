// The page reaches the native core only through the bridge the web view
// injects: named commands answered by a promise, and named events.
export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __PELVANE__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = window.__PELVANE__;
  if (!b) throw new Error("native bridge unavailable");
  return b;
}

// Always a promise, even when the bridge is missing, so callers handle one failure path.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export async function listen<P>(event: string, handler: (payload: P) => void): Promise<() => void> {
  const id = await bridge().listen(event, (e) => handler(e.payload as P));
  return () => void bridge().unlisten(event, id);
}
