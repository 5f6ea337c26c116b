import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "./App";
import { useAuthStore } from "./stores/auth";
import { useTimerStore } from "./stores/timer";
import { bridge } from "./test/bridgeDouble";
import { idleTimer, runningTimer, signedIn, signedOut, workspace } from "./test/fixtures";

function coreSignedIn() {
  bridge
    .answer("cmd_session", signedIn)
    .answer("cmd_get_current_timer", idleTimer)
    .answer("cmd_register_device", "d-1")
    .answer("cmd_sync_workspace", workspace)
    .answer("cmd_recent_sessions", { data: [] })
    .answer("cmd_session_info", { needs_relogin: false });
}

const flush = () => act(async () => {});

describe("names from the core", () => {
  it("every name and title shown is kept to 1,000 characters, however long the server's", async () => {
    const long = (c: string) => c.repeat(2_000_000);
    coreSignedIn();
    bridge
      .answer("cmd_session", {
        ...signedIn,
        user: { ...signedIn.user, full_name: long("u") },
        workspace: { ...signedIn.workspace, name: long("w") },
      })
      .answer("cmd_sync_workspace", {
        projects: [{ id: "p-1", name: long("p") }, { id: "p-2", name: "Short" }],
        tasks: [{ id: "t-1", title: long("t"), projectId: "p-1" }],
      });
    render(<App />);
    const project = await screen.findByText(/^p+…$/, { selector: "option" });
    expect(project.textContent).toBe(`${"p".repeat(999)}…`);
    expect(screen.getByText("Short", { selector: "option" })).toBeTruthy();
    await act(async () => fireEvent.change(screen.getByLabelText("Project"), { target: { value: "p-1" } }));
    expect(screen.getByText(/^t+…$/, { selector: "option" }).textContent).toHaveLength(1000);
    expect(screen.getByText(/^u+…$/).textContent).toHaveLength(1000);
    expect(screen.getByText(/^w+…$/).textContent).toHaveLength(1000);
    const { auth } = useAuthStore.getState();
    expect(auth?.access_token).toBe(signedIn.access_token);
    expect(auth?.user?.id).toBe(signedIn.user?.id);
  });
});

describe("start-up", () => {
  it("shows the spinner until the reads end, then the sign-in view when the core is signed out", async () => {
    bridge.hold("cmd_session").answer("cmd_get_current_timer", idleTimer);
    render(<App />);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    expect(screen.queryByText("Sign in to Pelvane")).toBeNull();
    await act(async () => bridge.release("cmd_session", signedOut));
    expect(await screen.findByText("Sign in to Pelvane")).toBeTruthy();
    expect(bridge.callsOf("cmd_get_current_timer")).toHaveLength(1);
    expect(useAuthStore.getState().initialized).toBe(true);
  });

  it.each([
    ["cmd_session fails", true, false, "Sign in to Pelvane", 0],
    ["cmd_get_current_timer fails", false, true, "Clock In", 1],
  ])("%s: nothing shown, the page goes on", async (_name, sessionFails, timerFails, visible, timerCalls) => {
    coreSignedIn();
    if (sessionFails) bridge.reject("cmd_session", "network error: down");
    if (timerFails) bridge.reject("cmd_get_current_timer", "boom");
    render(<App />);
    expect(await screen.findByText(visible)).toBeTruthy();
    expect(bridge.callsOf("cmd_get_current_timer")).toHaveLength(timerCalls);
    expect(useTimerStore.getState().timer).toBeNull();
    expect(screen.queryByText(/network error|boom/)).toBeNull();
  });

  it.each([
    ["cmd_session", 0],
    ["cmd_get_current_timer", 1],
  ])("a view gone before %s answers writes neither store nor asks further", async (held, timerCalls) => {
    coreSignedIn();
    bridge.hold(held);
    const { unmount } = render(<App />);
    await flush();
    const auth = useAuthStore.getState().auth;
    unmount();
    await act(async () => bridge.release(held, held === "cmd_session" ? signedIn : runningTimer(new Date().toISOString())));
    expect(useAuthStore.getState().auth).toBe(auth);
    expect(useAuthStore.getState().initialized).toBe(false);
    expect(useTimerStore.getState().timer).toBeNull();
    expect(bridge.callsOf("cmd_get_current_timer")).toHaveLength(timerCalls);
  });

  it("signed in with a running session shows the tracker with its session", async () => {
    coreSignedIn();
    bridge.answer("cmd_get_current_timer", runningTimer(new Date().toISOString()));
    render(<App />);
    expect(await screen.findByText("Clock Out")).toBeTruthy();
  });

  it("subscribes to the threshold first and to resumed once that stands, and ends both when it goes", async () => {
    coreSignedIn();
    const { unmount } = render(<App />);
    await waitFor(() => expect(bridge.subscribed).toEqual(["idle:threshold", "idle:resumed"]));
    unmount();
    expect(bridge.listening("idle:threshold")).toBe(0);
    expect(bridge.listening("idle:resumed")).toBe(0);
  });

  it("a failed threshold subscription makes no resumed subscription", async () => {
    coreSignedIn();
    bridge.subscribeFailures.add("idle:threshold");
    render(<App />);
    await screen.findByText("Clock In");
    expect(bridge.subscribed).toEqual(["idle:threshold"]);
  });
});

describe("restart banner", () => {
  it("polls only after the spinner, every 15 s, and keeps polling across sign-in and sign-out", async () => {
    vi.useFakeTimers();
    coreSignedIn();
    bridge.hold("cmd_session").answer("cmd_logout", null).answer("cmd_login", signedIn);
    bridge.answer("cmd_session_info", { needs_relogin: true });
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(0);
    await act(async () => bridge.release("cmd_session", signedOut));
    await flush();
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(1);
    expect(screen.getByText("To function properly, the application needs you to restart your system once.")).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(14_999));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(2);

    await act(async () => useAuthStore.getState().setAuth(signedIn));
    expect(screen.getByText("Sign out")).toBeTruthy();
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(3);
    // A failed poll keeps the strip; a later false hides it.
    bridge.reject("cmd_session_info", "gdbus failed");
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(screen.getByText("Restart now")).toBeTruthy();
    bridge.answer("cmd_session_info", { needs_relogin: false });
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(screen.queryByText("Restart now")).toBeNull();
  });

  it("rests while the page is hidden and asks at once when it shows again", async () => {
    vi.useFakeTimers();
    coreSignedIn();
    bridge.answer("cmd_session_info", { needs_relogin: false });
    render(<App />);
    await flush();
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(1);
    const hidden = vi.spyOn(document, "hidden", "get").mockReturnValue(true);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(1);
    bridge.answer("cmd_session_info", { needs_relogin: true });
    hidden.mockReturnValue(false);
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(2);
    expect(screen.getByText("Restart now")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(bridge.callsOf("cmd_session_info")).toHaveLength(3);
    hidden.mockRestore();
  });

  it("Restart now asks the core and ignores a failure", async () => {
    coreSignedIn();
    bridge.answer("cmd_session_info", { needs_relogin: true }).reject("cmd_request_restart", "no gnome-session-quit");
    render(<App />);
    fireEvent.click(await screen.findByText("Restart now"));
    await flush();
    expect(bridge.callsOf("cmd_request_restart")).toEqual([{ cmd: "cmd_request_restart", args: {} }]);
    expect(screen.getByText("Restart now")).toBeTruthy();
  });
});

describe("idle prompt", () => {
  async function signedInApp() {
    coreSignedIn();
    render(<App />);
    await screen.findByText("Clock In");
    await waitFor(() => expect(bridge.listening("idle:resumed")).toBe(1));
  }

  it.each([
    [900, "You've been idle for 15 minutes"],
    [60, "You've been idle for 1 minute"],
    [119, "You've been idle for 1 minute"],
    [120, "You've been idle for 2 minutes"],
    [59, "You've been idle for 0 minutes"],
    [0, "You've been idle for 0 minutes"],
  ])("%s idle seconds read %j", async (seconds, heading) => {
    await signedInApp();
    act(() => bridge.emit("idle:threshold", { idle_seconds: seconds, triggered_at: "x", session_id: null }));
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
  });

  it("stops page scrolling while open and restores it after Keep idle time, sending nothing", async () => {
    document.body.style.overflow = "scroll";
    await signedInApp();
    const before = bridge.calls.length;
    act(() => bridge.emit("idle:threshold", { idle_seconds: 600 }));
    expect(document.body.style.overflow).toBe("hidden");
    fireEvent.click(screen.getByText("Keep idle time"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.style.overflow).toBe("scroll");
    expect(bridge.calls.length).toBe(before);
  });

  it("a later threshold replaces the minutes; resumed closes it; resumed with no prompt changes nothing", async () => {
    await signedInApp();
    act(() => bridge.emit("idle:resumed", null));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => bridge.emit("idle:threshold", { idle_seconds: 300 }));
    act(() => bridge.emit("idle:threshold", { idle_seconds: 1200 }));
    expect(screen.getByRole("heading", { name: "You've been idle for 20 minutes" })).toBeTruthy();
    act(() => bridge.emit("idle:resumed", null));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Discard & stop with no running session still stops, disables both buttons meanwhile, then closes", async () => {
    await signedInApp();
    bridge.hold("cmd_stop_timer");
    act(() => bridge.emit("idle:threshold", { idle_seconds: 600 }));
    fireEvent.click(screen.getByText("Discard & stop"));
    expect((screen.getByText("Discard & stop") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("Keep idle time") as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.callsOf("cmd_stop_timer")).toEqual([{ cmd: "cmd_stop_timer", args: { notes: null } }]);
    await act(async () => bridge.release("cmd_stop_timer", { ...idleTimer, idle_seconds_accumulated: 0 }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useTimerStore.getState().timer?.running).toBe(false);
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(1);
  });

  it("a failed stop closes the prompt all the same", async () => {
    await signedInApp();
    bridge.reject("cmd_stop_timer", "boom");
    act(() => bridge.emit("idle:threshold", { idle_seconds: 600 }));
    fireEvent.click(screen.getByText("Discard & stop"));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("boom")).toBeNull();
  });

  it("resumed during the stop closes the prompt; the stop's answer still arrives and a newer prompt stays", async () => {
    await signedInApp();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    bridge.hold("cmd_stop_timer");
    act(() => bridge.emit("idle:threshold", { idle_seconds: 600 }));
    fireEvent.click(screen.getByText("Discard & stop"));
    act(() => bridge.emit("idle:resumed", null));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => bridge.emit("idle:threshold", { idle_seconds: 900 }));
    await act(async () => bridge.release("cmd_stop_timer", idleTimer));
    expect(useTimerStore.getState().timer?.running).toBe(false);
    expect(screen.getByRole("heading", { name: "You've been idle for 15 minutes" })).toBeTruthy();
  });

  it("a payload held while signed out shows once the user signs in", async () => {
    coreSignedIn();
    bridge.answer("cmd_session", signedOut);
    render(<App />);
    await screen.findByText("Sign in to Pelvane");
    await waitFor(() => expect(bridge.listening("idle:resumed")).toBe(1));
    act(() => bridge.emit("idle:threshold", { idle_seconds: 180 }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => useAuthStore.getState().setAuth(signedIn));
    expect(screen.getByRole("heading", { name: "You've been idle for 3 minutes" })).toBeTruthy();
  });
});

describe("idle prompt by keyboard", () => {
  async function signedInWithFocusOn(name: string) {
    coreSignedIn();
    render(<App />);
    await screen.findByText("Clock In");
    await waitFor(() => expect(bridge.listening("idle:resumed")).toBe(1));
    const before = screen.getByRole("button", { name });
    before.focus();
    act(() => bridge.emit("idle:threshold", { idle_seconds: 600 }));
    return before;
  }
  const focused = () => document.activeElement?.textContent;
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key: "Tab", code: "Tab", shiftKey });
  // Shift+Tab as WebKitGTK names it: an unnamed key on the Tab key.
  const webkitShiftTab = () =>
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });

  it("takes the focus on Keep idle time, keeps Tab inside and makes the page behind inert", async () => {
    await signedInWithFocusOn("Refresh");
    expect(focused()).toBe("Keep idle time");
    const column = screen.getByRole("dialog").previousElementSibling!;
    expect(column.hasAttribute("inert")).toBe(true);
    const seen = [];
    for (let i = 0; i < 4; i++) {
      tab();
      seen.push(focused());
    }
    for (const back of [() => tab(true), webkitShiftTab, webkitShiftTab]) {
      back();
      seen.push(focused());
    }
    expect(seen).toEqual([
      "Discard & stop",
      "Keep idle time",
      "Discard & stop",
      "Keep idle time",
      "Discard & stop",
      "Keep idle time",
      "Discard & stop",
    ]);
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement!, { key: "Escape" })],
    ["Keep idle time", () => fireEvent.click(screen.getByText("Keep idle time"))],
  ])("%s closes it, sends nothing and gives the focus back where it was", async (_name, close) => {
    const before = await signedInWithFocusOn("Open Dashboard");
    const calls = bridge.calls.length;
    close();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.calls.length).toBe(calls);
    expect(document.activeElement).toBe(before);
    expect(before.closest("[inert]")).toBeNull();
  });

  it("while the stop runs the dialog keeps the focus, and Escape changes nothing", async () => {
    const before = await signedInWithFocusOn("Refresh");
    bridge.hold("cmd_stop_timer");
    screen.getByText("Discard & stop").focus();
    fireEvent.click(screen.getByText("Discard & stop"));
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    tab();
    expect(screen.getByRole("dialog")).toBe(dialog);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => bridge.release("cmd_stop_timer", idleTimer));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(before);
  });
});
