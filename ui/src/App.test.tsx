import { render, screen, waitFor, cleanup } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App from "./App";

afterEach(() => {
  cleanup();
  delete window.__PELVANE__;
});

function installBridge(invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  window.__PELVANE__ = { invoke, listen: vi.fn(), unlisten: vi.fn() };
}

describe("provisional page", () => {
  it.each([
    [true, "Agent running \u2014 screen capture allowed"],
    [false, "Agent running \u2014 screen capture not allowed"],
  ])("shows the core's answer %s", async (answer, text) => {
    const invoke = vi.fn().mockResolvedValue(answer);
    installBridge(invoke);
    render(<App />);
    await waitFor(() => expect(screen.getByTestId("core-status").textContent).toBe(text));
    expect(invoke).toHaveBeenCalledWith("cmd_check_screen_permission", {});
  });

  it("reports a refused command with its error text", async () => {
    installBridge(vi.fn().mockRejectedValue("Command cmd_check_screen_permission not found"));
    render(<App />);
    await waitFor(() =>
      expect(screen.getByTestId("core-status").textContent).toBe(
        "Agent unavailable: Command cmd_check_screen_permission not found",
      ),
    );
  });

  it("reports a missing bridge instead of crashing", async () => {
    render(<App />);
    await waitFor(() => expect(screen.getByTestId("core-status").textContent).toContain("native bridge unavailable"));
  });
});
