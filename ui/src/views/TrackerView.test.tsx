import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "../stores/auth";
import { useTimerStore } from "../stores/timer";
import { bridge } from "../test/bridgeDouble";
import { idleTimer, runningTimer, signedIn, workspace } from "../test/fixtures";
import { todayText } from "../lib/time";
import { setTimeZone } from "../test/tz";
import TrackerView from "./TrackerView";

// Records that the reader lets through and that still fail to render; none unless a test sets them.
const faulty = vi.hoisted(() => ({ workspace: undefined as unknown, sessions: undefined as unknown }));
vi.mock("../bridge/serverData", async (importOriginal) => {
  const real = await importOriginal<typeof import("../bridge/serverData")>();
  return {
    ...real,
    readWorkspace: (data: unknown) => faulty.workspace ?? real.readWorkspace(data),
    readSessions: (result: unknown) => faulty.sessions ?? real.readSessions(result),
  };
});

const flush = () => act(async () => {});

function core(over: { sessions?: unknown[] } = {}) {
  bridge
    .answer("cmd_register_device", "d-1")
    .answer("cmd_sync_workspace", workspace)
    .answer("cmd_recent_sessions", { data: over.sessions ?? [] })
    .answer("cmd_start_timer", (a: Record<string, unknown>) => ({
      ...runningTimer(new Date().toISOString(), a.projectId as string, a.taskId as string),
    }))
    .answer("cmd_stop_timer", idleTimer)
    .answer("cmd_logout", null)
    .answer("cmd_open_dashboard", null);
}

async function show() {
  useAuthStore.setState({ auth: signedIn, initialized: true });
  const view = render(<TrackerView />);
  await flush();
  return view;
}

const projectSelect = () => screen.getByLabelText("Project") as HTMLSelectElement;
const taskSelect = () => screen.getByLabelText("Task") as HTMLSelectElement;
const mainButton = () => screen.getByRole("button", { name: /^(Clock In|Clock Out|…)$/ }) as HTMLButtonElement;
const clock = () => screen.getByRole("timer").textContent;
// The day sections of the month list, which is a named region of its own.
const dayRegions = () => within(screen.getByRole("region", { name: "This month" })).getAllByRole("region");
const optionTexts = (s: HTMLSelectElement) => [...s.options].map((o) => o.textContent);

describe("load sequence", () => {
  it("registers the device, then loads the workspace, then the month", async () => {
    core();
    await show();
    expect(bridge.names()).toEqual(["cmd_register_device", "cmd_sync_workspace", "cmd_recent_sessions"]);
    expect(optionTexts(projectSelect())).toEqual(["Select a project…", "Difference Engine", "Empty Project"]);
  });

  it("shows Loading projects… with a disabled Clock In until the workspace answers", async () => {
    core();
    bridge.hold("cmd_register_device");
    await show();
    expect(screen.getByText("Loading projects…")).toBeTruthy();
    expect(mainButton().disabled).toBe(true);
    await act(async () => bridge.release("cmd_register_device", "not available", true));
    expect(screen.queryByText("Loading projects…")).toBeNull();
    expect(bridge.names()).toContain("cmd_sync_workspace");
  });

  it.each([
    ["no members", {}],
    ["null members", { projects: null, tasks: null }],
    ["empty lists", { projects: [], tasks: [] }],
  ])("a workspace with %s shows the no-projects box and keeps Clock In disabled", async (_name, answer) => {
    core();
    bridge.answer("cmd_sync_workspace", answer);
    await show();
    expect(screen.getByText("No projects assigned to you yet")).toBeTruthy();
    expect(screen.getByText("Ask your workspace admin to add you to a project, then refresh.")).toBeTruthy();
    expect(mainButton().disabled).toBe(true);
  });

  it("a failed workspace load shows the amber line; a refresh retries and keeps the lists", async () => {
    core();
    await show();
    bridge.reject("cmd_sync_workspace", "network error: down");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    expect(screen.getByText("Could not load projects — check your connection and refresh.")).toBeTruthy();
    expect(optionTexts(projectSelect())).toHaveLength(3);
    bridge.answer("cmd_sync_workspace", workspace);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    expect(screen.queryByText(/Could not load projects/)).toBeNull();
    expect(bridge.callsOf("cmd_register_device")).toHaveLength(3);
  });

  it("signing out during the first load makes no month load", async () => {
    core();
    bridge.hold("cmd_sync_workspace");
    const view = await show();
    view.unmount();
    await act(async () => bridge.release("cmd_sync_workspace", workspace));
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(0);
  });
});

describe("clock", () => {
  it.each([
    ["not running", null, 0, "00:00:00", "Not started yet"],
    ["just started", 0, 0, "00:00:00", "Tracking…"],
    ["3,725 s ago", 3725, 0, "01:02:05", "Tracking…"],
    ["360,000 s ago", 360000, 0, "100:00:00", "Tracking…"],
    ["in the future", -30, 0, "00:00:00", "Tracking…"],
    ["in the future, after the page's clock catches up", -30, 32, "00:00:02", "Tracking…"],
    ["5 s ago, 3 ticks later", 5, 3, "00:00:08", "Tracking…"],
  ])("a session %s", async (_name, agoSeconds, ticks, text, status) => {
    vi.useFakeTimers({ now: new Date("2025-03-10T12:00:00Z") });
    core();
    if (agoSeconds !== null)
      useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - agoSeconds * 1000).toISOString()) });
    await show();
    await act(() => vi.advanceTimersByTimeAsync(ticks * 1000));
    expect(clock()).toBe(text);
    expect(screen.getByText(status)).toBeTruthy();
    expect(screen.getByRole("timer").className).toContain(agoSeconds === null ? "text-slate-400" : "text-brand-300");
  });

  it("a tick redraws the clock alone: the date line and the month list are not worked out again", async () => {
    vi.useFakeTimers({ now: new Date("2025-03-10T12:00:00Z") });
    const sessions = Array.from({ length: 200 }, (_, i) => ({
      id: `s-${i}`,
      startedAt: new Date(Date.UTC(2025, 2, 1 + (i % 9), 8, i % 60)).toISOString(),
      stoppedAt: new Date(Date.UTC(2025, 2, 1 + (i % 9), 9, i % 60)).toISOString(),
      durationSeconds: 3600,
      productiveSeconds: 60,
    }));
    core({ sessions });
    useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - 5000).toISOString()) });
    await show();
    expect(screen.getAllByRole("listitem")).toHaveLength(200);
    const times = vi.spyOn(Intl.DateTimeFormat.prototype as unknown as { format: unknown }, "format", "get");
    const dates = vi.spyOn(Date.prototype, "toLocaleDateString");
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(clock()).toBe("00:00:08");
    expect(times).not.toHaveBeenCalled();
    expect(dates).not.toHaveBeenCalled();
  });

  it("does not tick while the page is hidden, and shows the right time at once when it shows again", async () => {
    vi.useFakeTimers({ now: new Date("2025-03-10T12:00:00Z") });
    core();
    useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - 5000).toISOString()) });
    await show();
    const hidden = vi.spyOn(document, "hidden", "get").mockReturnValue(true);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(vi.getTimerCount()).toBe(1); // the midnight turn alone
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(clock()).toBe("00:00:05");
    hidden.mockReturnValue(false);
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(clock()).toBe("00:01:05");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(clock()).toBe("00:01:07");
  });

  it.each([
    ["running", true],
    ["not running", false],
  ])("%s, the date line, the day labels and the last sync turn at local midnight", async (_name, running) => {
    setTimeZone("Europe/Berlin");
    vi.useFakeTimers({ now: new Date("2025-03-10T23:59:58+01:00") });
    core({
      sessions: [
        { id: "s", startedAt: "2025-03-10T20:00:00Z", stoppedAt: "2025-03-10T21:00:00Z", durationSeconds: 3600 },
      ],
    });
    if (running) useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - 1000).toISOString()) });
    await show();
    const dateLine = () => screen.getByText(/2025$/).textContent;
    const before = dateLine();
    expect(before).toBe(todayText(new Date()));
    expect(dayRegions().map((d) => d.getAttribute("aria-label"))).toEqual(["Today"]);
    expect(screen.getByText(/^Today at /)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(dateLine()).toBe(todayText(new Date("2025-03-11T12:00:00+01:00")));
    expect(dateLine()).not.toBe(before);
    expect(dayRegions().map((d) => d.getAttribute("aria-label"))).toEqual(["Yesterday"]);
    expect(screen.getByText(/^Yesterday at /)).toBeTruthy();
    expect(clock()).toBe(running ? "00:00:04" : "00:00:00");
  });

  it("the date line turns at every midnight, not at the first alone", async () => {
    setTimeZone("Europe/Berlin");
    vi.useFakeTimers({ now: new Date("2025-03-10T23:59:58+01:00") });
    core();
    await show();
    const dateLine = () => screen.getByText(/2025$/).textContent;
    // Each step lands at noon, then at the midnight just before the next one.
    const days = ["2025-03-11", "2025-03-12", "2025-03-13", "2025-03-14"];
    let at = Date.now();
    for (const day of days) {
      const noon = new Date(`${day}T12:00:00+01:00`).getTime();
      await act(() => vi.advanceTimersByTimeAsync(noon - at));
      at = noon;
      expect(dateLine()).toBe(todayText(new Date(noon)));
    }
  });

  it("after Clock Out the clock shows 00:00:00 and stays there; the next Clock In counts from zero", async () => {
    vi.useFakeTimers({ now: new Date("2025-03-10T12:00:00Z") });
    core();
    useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - 65_000).toISOString()) });
    await show();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(clock()).toBe("00:01:07");
    await act(async () => fireEvent.click(mainButton()));
    expect(mainButton().textContent).toBe("Clock In");
    expect(clock()).toBe("00:00:00");
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(clock()).toBe("00:00:00");
    fireEvent.change(projectSelect(), { target: { value: "p-1" } });
    fireEvent.change(taskSelect(), { target: { value: "t-1" } });
    await act(async () => fireEvent.click(mainButton()));
    expect(mainButton().textContent).toBe("Clock Out");
    expect(clock()).toBe("00:00:00");
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(clock()).toBe("00:00:03");
  });

  it.each([null, "", "not a date"])("a running session starting at %j shows 00:00:00", async (start) => {
    core();
    useTimerStore.setState({ timer: { ...runningTimer("x"), started_at_iso: start } });
    await show();
    expect(clock()).toBe("00:00:00");
  });
});

describe("selection and Clock In", () => {
  it("task select texts follow the project; another project clears the task", async () => {
    core();
    await show();
    expect(taskSelect().disabled).toBe(true);
    expect(optionTexts(taskSelect())).toEqual(["Choose a project first", "Gears", "Punch cards"]);
    fireEvent.change(projectSelect(), { target: { value: "p-1" } });
    fireEvent.change(taskSelect(), { target: { value: "t-2" } });
    expect(optionTexts(taskSelect())).toEqual(["Select a task…", "Gears", "Punch cards"]);
    fireEvent.change(projectSelect(), { target: { value: "p-2" } });
    expect(taskSelect().value).toBe("");
    expect(optionTexts(taskSelect())).toEqual(["No tasks assigned to you on this project"]);
    fireEvent.click(mainButton());
    expect(screen.getByRole("alert").textContent).toBe("Pick a task first");
    fireEvent.change(projectSelect(), { target: { value: "" } });
    expect(taskSelect().disabled).toBe(true);
  });

  it.each([
    ["no project", null, null, "Pick a project first"],
    ["a project without task", "p-1", null, "Pick a task first"],
  ])("Clock In with %s answers its hint and calls nothing", async (_name, project, task, text) => {
    core();
    await show();
    const before = bridge.calls.length;
    if (project) fireEvent.change(projectSelect(), { target: { value: project } });
    if (task) fireEvent.change(taskSelect(), { target: { value: task } });
    fireEvent.click(mainButton());
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(bridge.calls.length).toBe(before);
  });

  it("Clock In starts with the selection, shows the notes and does not reload the month", async () => {
    core();
    await show();
    fireEvent.change(projectSelect(), { target: { value: "p-1" } });
    fireEvent.change(taskSelect(), { target: { value: "t-1" } });
    bridge.hold("cmd_start_timer");
    fireEvent.click(mainButton());
    expect(mainButton().textContent).toBe("…");
    expect(mainButton().disabled).toBe(true);
    expect((screen.getByText("Sign out") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => bridge.release("cmd_start_timer", runningTimer(new Date().toISOString())));
    expect(bridge.callsOf("cmd_start_timer")[0].args).toEqual({ projectId: "p-1", taskId: "t-1" });
    expect(mainButton().textContent).toBe("Clock Out");
    expect(mainButton().className).toContain("bg-red-600");
    expect(projectSelect().disabled && taskSelect().disabled).toBe(true);
    expect(screen.getByPlaceholderText("What are you working on? (saved when you stop)")).toBeTruthy();
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(1);
  });

  it.each([
    ["a text", "network error: refused", "network error: refused"],
    ["an object", { message: "bad" }, "bad"],
    ["nothing usable", undefined, "Failed to start"],
  ])("a rejected start with %s shows its text or the fallback", async (_name, reason, text) => {
    core();
    await show();
    fireEvent.change(projectSelect(), { target: { value: "p-1" } });
    fireEvent.change(taskSelect(), { target: { value: "t-1" } });
    bridge.reject("cmd_start_timer", reason);
    await act(async () => fireEvent.click(mainButton()));
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(mainButton().textContent).toBe("Clock In");
  });

  it("preselects the running session's project and task, and keeps them after a stop", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString(), "p-1", "t-2") });
    await show();
    expect([projectSelect().value, taskSelect().value]).toEqual(["p-1", "t-2"]);
    await act(async () => fireEvent.click(mainButton()));
    expect(mainButton().textContent).toBe("Clock In");
    expect([projectSelect().value, taskSelect().value]).toEqual(["p-1", "t-2"]);
  });
});

describe("notes and Clock Out", () => {
  const notes = () => screen.getByLabelText("Notes") as HTMLTextAreaElement;

  it.each([
    ["600 plain characters", "a".repeat(600), "a".repeat(500)],
    ["exactly 500", "b".repeat(500), "b".repeat(500)],
    ["emoji counted in UTF-16 units", "😀".repeat(300), "😀".repeat(250)],
    ["short text", "gears", "gears"],
  ])("notes of %s keep the first 500 units", async (_name, typed, kept) => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    fireEvent.change(notes(), { target: { value: typed } });
    expect(notes().value).toBe(kept);
    expect(notes().value.length).toBeLessThanOrEqual(500);
  });

  it("Clock Out sends the notes, clears them, reloads the month; the next Clock In starts empty", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    fireEvent.change(notes(), { target: { value: "oiled the gears" } });
    await act(async () => fireEvent.click(mainButton()));
    expect(bridge.callsOf("cmd_stop_timer")[0].args).toEqual({ notes: "oiled the gears" });
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(2);
    expect(screen.queryByLabelText("Notes")).toBeNull();
    await act(async () => fireEvent.click(mainButton()));
    expect(notes().value).toBe("");
  });

  it("Clock Out with nothing typed sends an empty text", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    await act(async () => fireEvent.click(mainButton()));
    expect(bridge.callsOf("cmd_stop_timer")[0].args).toEqual({ notes: "" });
  });

  it.each([
    ["the session is gone", idleTimer, "Clock In"],
    ["the session still runs", runningTimer(new Date().toISOString()), "Clock Out"],
    ["the re-read fails too", null, "Clock Out"],
  ])("a failed stop shows its error and re-reads the session: %s", async (_name, current, button) => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    bridge.reject("cmd_stop_timer", { nope: 1 });
    if (current) bridge.answer("cmd_get_current_timer", current);
    else bridge.reject("cmd_get_current_timer", "down");
    await act(async () => fireEvent.click(mainButton()));
    expect(screen.getByRole("alert").textContent).toBe("Failed to stop");
    expect(bridge.callsOf("cmd_get_current_timer")).toHaveLength(1);
    expect(mainButton().textContent).toBe(button);
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(1);
  });

  it("an error from a failed stop stays after a later successful Clock Out", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    bridge.reject("cmd_stop_timer", "server error 502: Bad Gateway");
    bridge.answer("cmd_get_current_timer", runningTimer(new Date().toISOString()));
    await act(async () => fireEvent.click(mainButton()));
    bridge.answer("cmd_stop_timer", idleTimer);
    await act(async () => fireEvent.click(mainButton()));
    expect(mainButton().textContent).toBe("Clock In");
    expect(screen.getByRole("alert").textContent).toBe("server error 502: Bad Gateway");
  });

  it("a refresh while running keeps the clock ticking and Clock Out usable", async () => {
    vi.useFakeTimers({ now: new Date("2025-03-10T12:00:00Z") });
    core();
    useTimerStore.setState({ timer: runningTimer(new Date(Date.now() - 10_000).toISOString()) });
    await show();
    bridge.hold("cmd_sync_workspace");
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(clock()).toBe("00:00:12");
    expect(mainButton().disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => bridge.release("cmd_sync_workspace", workspace));
  });
});

describe("focus of the busy buttons", () => {
  // jsdom keeps the focus on a disabled button; the engine lets it go to the page.
  async function pressWhileTheFocusIsLost(button: HTMLButtonElement, held: string, answer: unknown, elsewhere = false) {
    bridge.hold(held);
    button.focus();
    await act(async () => fireEvent.click(button));
    const lost = vi.spyOn(document, "activeElement", "get").mockReturnValue(document.body);
    if (elsewhere) {
      lost.mockRestore();
      screen.getByRole("button", { name: "Open Dashboard" }).focus();
    }
    const refocus = vi.spyOn(button, "focus");
    await act(async () => bridge.release(held, answer));
    lost.mockRestore();
    return refocus;
  }

  it.each([
    ["Clock In", false, "cmd_start_timer", runningTimer(new Date().toISOString())],
    ["Clock Out", true, "cmd_stop_timer", idleTimer],
  ])("%s by keyboard keeps the focus on the main button once it is enabled again", async (_name, running, held, answer) => {
    core();
    if (running) useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    if (!running) {
      fireEvent.change(projectSelect(), { target: { value: "p-1" } });
      fireEvent.change(taskSelect(), { target: { value: "t-1" } });
    }
    const button = mainButton();
    const refocus = await pressWhileTheFocusIsLost(button, held, answer);
    expect(mainButton().textContent).toBe(running ? "Clock In" : "Clock Out");
    expect(refocus).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(button);
  });

  it("Refresh gets the focus back once both loads end", async () => {
    core();
    await show();
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    const refocus = await pressWhileTheFocusIsLost(refresh, "cmd_sync_workspace", workspace);
    await flush();
    expect(refresh.disabled).toBe(false);
    expect(refocus).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(refresh);
  });

  it("a focus the user has put elsewhere meanwhile stays there", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    const refocus = await pressWhileTheFocusIsLost(mainButton(), "cmd_stop_timer", idleTimer, true);
    expect(refocus).not.toHaveBeenCalled();
    expect(document.activeElement?.textContent).toBe("Open Dashboard");
  });
});

describe("header and sign out", () => {
  it.each([
    ["a workspace name", signedIn, "Analytical Engines"],
    ["no workspace", { ...signedIn, workspace: null }, "Workspace"],
    ["a workspace without name", { ...signedIn, workspace: { id: "w" } }, "Workspace"],
  ])("with %s the header names the workspace", async (_name, auth, text) => {
    core();
    useAuthStore.setState({ auth, initialized: true });
    render(<TrackerView />);
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("Ada Lovelace").className).toContain("truncate");
  });

  it("sign-out is busy until cmd_logout answers: the main button reads … and both are disabled", async () => {
    core();
    bridge.hold("cmd_logout");
    await show();
    const signOut = screen.getByText("Sign out") as HTMLButtonElement;
    fireEvent.click(signOut);
    await flush();
    expect(mainButton().textContent).toBe("…");
    expect(mainButton().disabled).toBe(true);
    expect(signOut.disabled).toBe(true);
    expect(useAuthStore.getState().auth).toEqual(signedIn);
    await act(async () => bridge.release("cmd_logout", null));
    expect(useAuthStore.getState().auth).toBeNull();
  });

  it.each([
    ["answers", false],
    ["fails", true],
  ])("sign-out clears the store when cmd_logout %s, and leaves the session alone", async (_name, fails) => {
    core();
    if (fails) bridge.reject("cmd_logout", "network error: down");
    const running = runningTimer(new Date().toISOString());
    useTimerStore.setState({ timer: running });
    await show();
    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(useAuthStore.getState().auth).toBeNull();
    expect(useTimerStore.getState().timer).toEqual(running);
    expect(bridge.callsOf("cmd_stop_timer")).toHaveLength(0);
  });
});

describe("month list", () => {
  // A session as the server lists it.
  const session = (id: string, startedAt: string | null, over: Record<string, unknown> = {}) => ({
    id,
    startedAt,
    stoppedAt: null,
    durationSeconds: null,
    productiveSeconds: null,
    ...over,
  });

  it.each([
    ["the first of a month", "2025-03-01T00:10:00", "2025-03-01", "2025-03-02"],
    ["the last of a month", "2025-04-30T23:50:00", "2025-04-01", "2025-05-01"],
    ["31 December", "2025-12-31T22:00:00", "2025-12-01", "2026-01-01"],
  ])("on %s asks for this month up to tomorrow", async (_name, localNow, from, to) => {
    setTimeZone("Europe/Berlin");
    vi.useFakeTimers({ now: new Date(localNow) });
    core();
    await show();
    expect(bridge.callsOf("cmd_recent_sessions")[0].args).toEqual({ userId: "u-1", from, to });
  });

  it("makes no month load for a user without id", async () => {
    core();
    useAuthStore.setState({ auth: { ...signedIn, user: { full_name: "No Id" } }, initialized: true });
    render(<TrackerView />);
    await flush();
    expect(bridge.callsOf("cmd_recent_sessions")).toHaveLength(0);
    expect(screen.getByText("Never")).toBeTruthy();
  });

  it("groups the sessions by local day, latest first, with totals, Live and productive lines", async () => {
    setTimeZone("Etc/GMT-1");
    vi.useFakeTimers({ now: new Date("2025-03-02T12:00:00+01:00"), shouldAdvanceTime: true });
    core({
      sessions: [
        session("late", "2025-03-01T23:30:00Z", { stoppedAt: "2025-03-01T23:45:00Z", productiveSeconds: 90 }),
        session("live", "2025-03-02T10:00:00Z"),
        session("early", "2025-03-01T09:00:00Z", {
          stoppedAt: "2025-03-01T10:00:00Z",
          durationSeconds: 0,
          productiveSeconds: 0,
        }),
        session("mid", "2025-03-01T12:00:00Z", { stoppedAt: "2025-03-01T13:00:00Z", durationSeconds: 3725 }),
      ],
    });
    await show();
    const days = dayRegions();
    expect(days.map((d) => d.getAttribute("aria-label"))).toEqual(["Today", "Yesterday"]);
    const today = within(days[0]);
    expect(today.getByText("Live").className).toContain("text-emerald-400");
    expect(today.getAllByText("00:15:00 h")).toHaveLength(2);
    expect(today.getByText("00:01:30 h prod.")).toBeTruthy();
    const yesterday = within(days[1]);
    expect(yesterday.getByText("01:02:05 h", { selector: "span" })).toBeTruthy();
    expect(yesterday.getAllByRole("listitem").map((li) => li.textContent?.includes("01:02:05 h"))).toEqual([true, false]);
    expect(screen.getByText("01:17:05 h")).toBeTruthy();
    expect(screen.queryAllByText(/prod\.$/)).toHaveLength(1);
    expect(screen.getByText(/^Today at /)).toBeTruthy();
  });

  it("a live session alone leaves the month total hidden", async () => {
    core({ sessions: [session("live", new Date().toISOString())] });
    await show();
    expect(screen.getByText("Live")).toBeTruthy();
    expect(screen.getByText("This month").parentElement!.children).toHaveLength(1);
  });

  it.each([
    ["an empty answer", { data: [] }, false, /^Today at /],
    ["an answer without data", {}, false, /^Today at /],
    ["a failure", "network error: down", true, /^Never$/],
  ])("%s shows No sessions this month yet.", async (_name, answer, fails, lastSync) => {
    core();
    if (fails) bridge.reject("cmd_recent_sessions", answer);
    else bridge.answer("cmd_recent_sessions", answer);
    await show();
    expect(screen.getByText("No sessions this month yet.")).toBeTruthy();
    expect(screen.getByText(lastSync)).toBeTruthy();
    expect(screen.queryByText(/network error/)).toBeNull();
  });

  it("shows placeholders only while nothing is held, and keeps the cards during a reload", async () => {
    core();
    bridge.hold("cmd_recent_sessions");
    await show();
    expect(document.querySelectorAll(".animate-pulse")).toHaveLength(3);
    await act(async () => bridge.release("cmd_recent_sessions", { data: [session("a", new Date().toISOString())] }));
    expect(document.querySelectorAll(".animate-pulse")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await flush();
    expect(screen.getByText("Live")).toBeTruthy();
    expect(document.querySelectorAll(".animate-pulse")).toHaveLength(0);
    expect(document.querySelector("[aria-label=Refresh] span")!.className).toBe("inline-block animate-spin");
    await act(async () => bridge.release("cmd_recent_sessions", { data: [] }));
    expect(document.querySelector("[aria-label=Refresh] span")!.className).toBe("inline-block");
  });

  it("a Clock Out's month load overlapping a refresh's keeps the list loading until both end", async () => {
    core();
    useTimerStore.setState({ timer: runningTimer(new Date().toISOString()) });
    await show();
    bridge.hold("cmd_recent_sessions");
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    const glyph = () => document.querySelector("[aria-label=Refresh] span")!.className;
    await act(async () => fireEvent.click(refresh));
    await act(async () => fireEvent.click(mainButton()));
    expect(bridge.pending("cmd_recent_sessions")).toBe(2);
    await act(async () => bridge.release("cmd_recent_sessions", { data: [session("refreshed", "2025-03-01T09:00:00Z")] }));
    expect(refresh.disabled).toBe(true);
    expect(glyph()).toBe("inline-block animate-spin");
    await act(async () => bridge.release("cmd_recent_sessions", { data: [session("stopped", new Date().toISOString())] }));
    expect(refresh.disabled).toBe(false);
    expect(glyph()).toBe("inline-block");
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    expect(dayRegions().map((r) => r.getAttribute("aria-label"))).toEqual(["Today"]);
  });

  it("refresh runs both loads at once and stays disabled until both end", async () => {
    core();
    await show();
    bridge.hold("cmd_register_device").hold("cmd_recent_sessions");
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    fireEvent.click(refresh);
    await flush();
    expect(bridge.pending("cmd_register_device")).toBe(1);
    expect(bridge.pending("cmd_recent_sessions")).toBe(1);
    await act(async () => bridge.release("cmd_recent_sessions", { data: [] }));
    expect(refresh.disabled).toBe(true);
    await act(async () => bridge.release("cmd_register_device", "d"));
    expect(refresh.disabled).toBe(false);
  });

  it("shows markup and bad times from the server as text, and stays usable with 5,000 sessions", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const many = Array.from({ length: 5000 }, (_, i) =>
      session(`s${i}`, i % 2 ? "garbage" : new Date(Date.now() - i * 1000).toISOString(), {
        stoppedAt: i % 3 ? "also garbage" : null,
        durationSeconds: i % 5 ? null : "12",
      }),
    );
    core({ sessions: many });
    bridge.answer("cmd_sync_workspace", { projects: [{ id: "p", name: evil }], tasks: [] });
    useAuthStore.setState({ auth: { ...signedIn, user: { id: "u", full_name: evil } }, initialized: true });
    render(<TrackerView />);
    await flush();
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText(evil, { selector: "div" })).toBeTruthy();
    expect(screen.getByText(evil, { selector: "option" })).toBeTruthy();
    expect(document.querySelectorAll("li")).toHaveLength(5000);
    const labels = [...document.querySelectorAll("section[aria-label]")].map((r) => r.getAttribute("aria-label"));
    expect(labels[labels.length - 1]).toBe("—");
    fireEvent.click(screen.getByText("Open Dashboard"));
    expect(bridge.callsOf("cmd_open_dashboard")).toEqual([{ cmd: "cmd_open_dashboard", args: {} }]);
    // Sixty thousand nodes in jsdom: seconds on an idle machine, minutes on a
    // loaded one; the hang guard of its own is sized for that.
  }, 300_000);
});

describe("server data of the wrong shape", () => {
  const { projects, tasks } = workspace;
  const listed = { data: [] };
  const noSessions = "No sessions this month yet.";
  // Project options, or null for the no-projects box; task options once the first listed project is chosen.
  it.each([
    ["projects an object", { projects: {}, tasks }, listed, null, null, noSessions],
    ["projects a text", { projects: "abc", tasks }, listed, null, null, noSessions],
    ["projects [null]", { projects: [null], tasks }, listed, null, null, noSessions],
    [
      "a project name an object",
      { projects: [{ id: "p-1", name: {} }], tasks },
      listed,
      ["Select a project…", ""],
      ["Select a task…", "Gears", "Punch cards"],
      noSessions,
    ],
    [
      "tasks an object",
      { projects, tasks: {} },
      listed,
      ["Select a project…", "Difference Engine", "Empty Project"],
      ["No tasks assigned to you on this project"],
      noSessions,
    ],
    [
      "entries without a text id and members of the wrong type",
      {
        projects: [null, 5, "p-1", ["p-1"], { id: 7, name: "Seven" }, { name: "Nameless" }, projects[0]],
        tasks: [null, { id: "t-1", title: 5, projectId: "p-1" }, { id: "t-2", title: "Loose", projectId: {} }],
      },
      listed,
      ["Select a project…", "Difference Engine"],
      ["Select a task…", ""],
      noSessions,
    ],
    ["the workspace a list", [projects, tasks], listed, null, null, noSessions],
    ["month data an object", workspace, { data: {} }, null, null, noSessions],
    ["month data a number", workspace, { data: 5 }, null, null, noSessions],
    ["month data [null]", workspace, { data: [null] }, null, null, noSessions],
    ["the month result a text", workspace, "abc", null, null, noSessions],
    [
      "a session with unreadable members",
      workspace,
      { data: [null, { id: 5 }, { id: "s", startedAt: 5, stoppedAt: {}, durationSeconds: "9", productiveSeconds: [] }] },
      null,
      null,
      "Live",
    ],
  ])("%s: the tracker shows and signs out", async (_name, sync, list, projectOptions, taskOptions, monthText) => {
    core();
    bridge.answer("cmd_sync_workspace", sync).answer("cmd_recent_sessions", list);
    await show();
    expect(screen.getByText("Analytical Engines")).toBeTruthy();
    expect(screen.queryByText("Something went wrong showing this view.")).toBeNull();
    expect(screen.getByText(monthText)).toBeTruthy();
    if (sync === workspace) {
      expect(optionTexts(projectSelect())).toHaveLength(3);
    } else if (projectOptions === null) {
      expect(screen.getByText("No projects assigned to you yet")).toBeTruthy();
    } else {
      expect(optionTexts(projectSelect())).toEqual(projectOptions);
      fireEvent.change(projectSelect(), { target: { value: projectSelect().options[1].value } });
      expect(optionTexts(taskSelect())).toEqual(taskOptions);
    }
    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(useAuthStore.getState().auth).toBeNull();
  });
});

describe("a part that fails to render", () => {
  afterEach(() => {
    faulty.workspace = faulty.sessions = undefined;
    vi.restoreAllMocks();
  });

  const parts = [
    ["the project choice", "workspace", { projects: [{ id: "p-1", name: {} }], tasks: [] }, "This month"],
    ["the month list", "sessions", [null], "Select a project…"],
  ] as const;
  const line = "Something went wrong showing this view.";

  it.each(parts)("%s gives way to one line; the header, the rest and Sign out work", async (_name, key, record, other) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    core();
    faulty[key] = record;
    await show();
    expect(screen.getAllByText(line)).toHaveLength(1);
    expect(screen.getByText("Analytical Engines")).toBeTruthy();
    expect(screen.getByText("Ada Lovelace")).toBeTruthy();
    expect(screen.getByText(other)).toBeTruthy();
    expect(mainButton().textContent).toBe("Clock In");
    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(bridge.callsOf("cmd_logout")).toHaveLength(1);
    expect(useAuthStore.getState().auth).toBeNull();
  });

  it.each(parts)("%s shows again when a refresh brings data it can show", async (_name, key, record, _other) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    core();
    faulty[key] = record;
    await show();
    expect(screen.getByText(line)).toBeTruthy();
    faulty[key] = undefined;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    expect(screen.queryByText(line)).toBeNull();
    expect(optionTexts(projectSelect())).toHaveLength(3);
    expect(screen.getByText("No sessions this month yet.")).toBeTruthy();
  });
});

describe("month list by keyboard", () => {
  it.each([
    ["ArrowDown", 100, 140],
    ["ArrowUp", 100, 60],
    ["ArrowUp", 10, 0],
    ["PageDown", 100, 400],
    ["PageUp", 350, 50],
    ["Home", 350, 0],
    ["End", 100, 700],
    ["End", 700, 700],
  ])("%s from %i scrolls the list to %i", async (key, from, to) => {
    core();
    await show();
    const list = screen.getByRole("region", { name: "This month" });
    expect(list.tabIndex).toBe(0);
    Object.defineProperty(list, "clientHeight", { value: 340, configurable: true });
    Object.defineProperty(list, "scrollHeight", { value: 1040, configurable: true });
    list.scrollTop = from;
    list.focus();
    const press = fireEvent.keyDown(list, { key });
    expect(list.scrollTop).toBe(to);
    expect(press).toBe(false); // the engine adds no scroll of its own
  });

  it("leaves other keys, and keys meant for what is inside, to the engine", async () => {
    core();
    await show();
    const list = screen.getByRole("region", { name: "This month" });
    list.scrollTop = 0;
    expect(fireEvent.keyDown(list, { key: "a" })).toBe(true);
    expect(fireEvent.keyDown(list, { key: "ArrowDown", shiftKey: true })).toBe(true);
  });
});
