import { describe, expect, it } from "vitest";
import { bridge } from "../test/bridgeDouble";
import { signedIn } from "../test/fixtures";
import { isSignedIn } from "../stores/auth";
import { recentSessions, startTimer, stopTimer } from "./commands";
import { errorText } from "./errors";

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
