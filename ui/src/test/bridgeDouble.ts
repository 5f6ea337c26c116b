// A stand-in for the web view's bridge: records every call and answers,
// rejects or holds it as the test arranges. Replaces ../bridge/native.
import type { EventEnvelope } from "../bridge/native";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

interface Held {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

class BridgeDouble {
  calls: Call[] = [];
  private answers = new Map<string, Answer>();
  private held = new Map<string, Held[]>();
  private listeners = new Map<string, Set<(e: EventEnvelope) => void>>();
  subscribeFailures = new Set<string>();
  subscribed: string[] = [];

  reset() {
    this.calls = [];
    this.answers.clear();
    this.held.clear();
    this.listeners.clear();
    this.subscribeFailures.clear();
    this.subscribed = [];
  }

  answer(cmd: string, value: unknown | Answer) {
    this.answers.set(cmd, typeof value === "function" ? (value as Answer) : () => value);
    return this;
  }

  reject(cmd: string, reason: unknown) {
    this.answers.set(cmd, () => Promise.reject(reason));
    return this;
  }

  // Calls of `cmd` wait until the test settles them with release().
  hold(cmd: string) {
    this.answers.set(
      cmd,
      () =>
        new Promise((resolve, reject) => {
          const list = this.held.get(cmd) ?? [];
          list.push({ resolve, reject });
          this.held.set(cmd, list);
        }),
    );
    return this;
  }

  pending(cmd: string) {
    return this.held.get(cmd)?.length ?? 0;
  }

  release(cmd: string, value: unknown, fail = false) {
    const next = this.held.get(cmd)?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    if (fail) next.reject(value);
    else next.resolve(value);
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  names() {
    return this.calls.map((c) => c.cmd);
  }

  emit(event: string, payload: unknown) {
    this.listeners.get(event)?.forEach((h) => h({ event, payload }));
  }

  listening(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    // What the core says for a command whose body is not there.
    if (!answer) throw `Command ${cmd} is not available yet`;
    return answer(args);
  };

  subscribe = async (event: string, handler: (e: EventEnvelope) => void): Promise<() => void> => {
    this.subscribed.push(event);
    if (this.subscribeFailures.has(event)) throw `cannot listen to ${event}`;
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  };
}

export const bridge = new BridgeDouble();
