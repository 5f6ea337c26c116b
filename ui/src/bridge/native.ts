// The one place that touches the web view's bridge. Everything else in the page
// goes through the typed wrappers, so tests replace this module alone.
export interface EventEnvelope {
  event: string;
  payload: unknown;
}

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: EventEnvelope) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<unknown>;
}

declare global {
  interface Window {
    __PELVANE__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = window.__PELVANE__;
  // A text, like every error of the core, so views show it the same way.
  if (!b) throw "native bridge unavailable";
  return b;
}

export async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().invoke(cmd, args);
}

// Settles with the operation that ends the subscription.
export async function subscribe(event: string, handler: (e: EventEnvelope) => void): Promise<() => void> {
  const b = bridge();
  const id = await b.listen(event, handler);
  return () => {
    b.unlisten(event, id).catch(() => undefined);
  };
}
