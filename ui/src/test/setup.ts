import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { useAuthStore } from "../stores/auth";
import { useTimerStore } from "../stores/timer";
import { bridge } from "./bridgeDouble";
import { restoreTimeZone } from "./tz";

vi.mock("../bridge/native", async () => {
  const { bridge } = await import("./bridgeDouble");
  return { invoke: bridge.invoke, subscribe: bridge.subscribe };
});

// findBy and waitFor poll for a condition and end as soon as it holds; their
// one-second default fails on a busy machine where a render takes longer.
configure({ asyncUtilTimeout: 30_000 });

beforeEach(() => {
  bridge.reset();
  useAuthStore.setState({ auth: null, initialized: false });
  useTimerStore.setState({ timer: null });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.style.overflow = "";
  restoreTimeZone();
});
