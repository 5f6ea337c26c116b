import { describe, expect, it } from "vitest";
import { bridge } from "../test/bridgeDouble";
import { signedIn } from "../test/fixtures";
import { isSignedIn } from "../stores/auth";
import { recentSessions, startTimer, stopTimer } from "./commands";
import { errorText } from "./errors";
import { readAuth, readWorkspace, shown } from "./serverData";

describe("command wrappers", () => {
  it.each([
    [{}, { projectId: null, taskId: null }],
    [{ project_id: null, task_id: undefined }, { projectId: null, taskId: null }],
    [{ project_id: "p", task_id: "t" }, { projectId: "p", taskId: "t" }],
    [{ project_id: "", task_id: "t" }, { projectId: "", taskId: "t" }],
  ])("cmd_start_timer sends %j as %j", async (sel, sent) => {
    bridge.answer("cmd_start_timer", {});
    await startTimer(sel);
    expect(bridge.calls).toEqual([{ cmd: "cmd_start_timer", args: sent }]);
  });

  it.each([
    [undefined, null],
    [null, null],
    ["", ""],
    ["fixed the gears", "fixed the gears"],
  ])("cmd_stop_timer sends notes %j as %j", async (notes, sent) => {
    bridge.answer("cmd_stop_timer", {});
    await stopTimer(notes);
    expect(bridge.calls).toEqual([{ cmd: "cmd_stop_timer", args: { notes: sent } }]);
  });

  it.each([
    ["no data member", {}, []],
    ["null data", { data: null }, []],
    ["null result", null, []],
    ["a list", { data: [{ id: "s" }] }, [{ id: "s" }]],
  ])("cmd_recent_sessions with %s", async (_name, answer, list) => {
    bridge.answer("cmd_recent_sessions", answer);
    await expect(recentSessions("u", "2025-03-01", "2025-03-02")).resolves.toEqual(list);
    expect(bridge.calls[0].args).toEqual({ userId: "u", from: "2025-03-01", to: "2025-03-02" });
  });

  it("keeps a rejected cmd_recent_sessions rejected", async () => {
    bridge.reject("cmd_recent_sessions", "network error: refused");
    await expect(recentSessions("u", "a", "b")).rejects.toBe("network error: refused");
  });
});

describe("error text", () => {
  it.each([
    ["a text", "network error: timeout", "network error: timeout"],
    ["an empty text", "", ""],
    ["an object with message", { message: "boom" }, "boom"],
    ["an Error", new Error("kaputt"), "kaputt"],
    ["an object without message", { code: 1 }, "Fallback"],
    ["a null message", { message: null }, "Fallback"],
    ["null", null, "Fallback"],
    ["undefined", undefined, "Fallback"],
    ["a number", 42, "Fallback"],
  ])("%s", (_name, reason, text) => {
    expect(errorText(reason, "Fallback")).toBe(text);
  });
});

describe("signed-in test", () => {
  it.each([
    ["null", null, false],
    ["every field null", { access_token: null, refresh_token: null, user: null, workspace: null, device_id: null }, false],
    ["token without user", { ...signedIn, user: null }, false],
    ["empty token", { ...signedIn, access_token: "" }, false],
    ["token and user", signedIn, true],
    ["token and user, nothing else", { access_token: "x", user: {} }, true],
  ])("%s", (_name, auth, expected) => {
    expect(isSignedIn(auth)).toBe(expected);
  });
});

describe("names the page shows", () => {
  const pair = "\u{1F600}"; // two UTF-16 code units
  it.each([
    ["empty", "", ""],
    ["at the bound", "a".repeat(1000), "a".repeat(1000)],
    ["one past the bound", "a".repeat(1001), `${"a".repeat(999)}…`],
    ["far past the bound", "b".repeat(5_000_000), `${"b".repeat(999)}…`],
    ["a surrogate pair across the cut", `${"a".repeat(998)}${pair}tail`, `${"a".repeat(998)}…`],
    ["a surrogate pair before the cut", `${"a".repeat(997)}${pair}tail`, `${"a".repeat(997)}${pair}…`],
  ])("%s", (_name, text, kept) => {
    expect(shown(text)).toBe(kept);
    expect(shown(text).length).toBeLessThanOrEqual(1000);
  });

  it("applies to project names, task titles, the user's name and the workspace's name alone", () => {
    const long = "x".repeat(3000);
    const ws = readWorkspace({
      projects: [{ id: long, name: long }],
      tasks: [{ id: "t", title: long, projectId: long }],
    });
    expect(ws.projects[0]).toEqual({ id: long, name: shown(long) });
    expect(ws.tasks[0]).toEqual({ id: "t", title: shown(long), projectId: long });
    const auth = readAuth({ ...signedIn, access_token: long, user: { id: long, full_name: long }, workspace: { name: long } });
    expect(auth).toEqual({ ...signedIn, access_token: long, user: { id: long, full_name: shown(long) }, workspace: { name: shown(long) } });
    expect(readAuth({ ...signedIn, user: null, workspace: undefined })).toEqual({ ...signedIn, user: null, workspace: undefined });
  });
});
