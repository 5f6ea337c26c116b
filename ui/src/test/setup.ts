import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { useAuthStore } from "../stores/auth";
import { useTimerStore } from "../stores/timer";
import { bridge } from "./bridgeDouble";
import { restoreTimeZone } from "./tz";

vi.mock("../bridge/native", async () => {
  const { bridge } = await import("./bridgeDouble");
  return { invoke: bridge.invoke, subscribe: bridge.subscribe };
});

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
