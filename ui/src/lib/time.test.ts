import { describe, expect, it } from "vitest";
import type { TimeSessionSummary } from "../bridge/types";
import { setTimeZone } from "../test/tz";
import { groupByDay, sessionSeconds } from "./month";
import { dayKeyOf, dayLabel, durationText, elapsedSince, hms, lastSyncText, monthRange } from "./time";


describe("clock and duration texts", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [59.9, "00:00:59"],
    [3725, "01:02:05"],
    [86400, "24:00:00"],
    [360000, "100:00:00"],
    [-5, "00:00:00"],
    [NaN, "00:00:00"],
  ])("%s s is %s", (seconds, text) => {
    expect(hms(seconds)).toBe(text);
    expect(durationText(seconds)).toBe(`${text} h`);
  });

  it.each([
    ["one hour ago", "2025-03-01T11:00:00Z", 3600],
    ["half a second ago", "2025-03-01T11:59:59.500Z", 0],
    ["in the future", "2025-03-01T12:05:00Z", 0],
    ["null", null, 0],
    ["empty", "", 0],
    ["unreadable", "yesterday-ish", 0],
    ["with offset", "2025-03-01T12:00:00+01:00", 3600],
  ])("elapsed since a start %s", (_name, start, seconds) => {
    expect(elapsedSince(start, Date.parse("2025-03-01T12:00:00Z"))).toBe(seconds);
  });
});

describe("month keys and range in the local time zone", () => {
  it.each([
    ["UTC", "2025-03-01T23:30:00Z", "2025-03-01"],
    ["Etc/GMT-1", "2025-03-01T23:30:00Z", "2025-03-02"],
    ["America/New_York", "2025-03-01T03:00:00Z", "2025-02-28"],
    ["Asia/Kolkata", "2024-12-31T18:30:00Z", "2025-01-01"],
    ["UTC", "not a time", ""],
    ["UTC", null, ""],
  ])("in %s, %s falls under %j", (tz, started, key) => {
    setTimeZone(tz);
    expect(dayKeyOf(started)).toBe(key);
  });

  it.each([
    ["first day of a month, just after midnight", [2025, 2, 1, 0, 0, 1], "2025-03-01", "2025-03-02"],
    ["first day of a month, late", [2025, 2, 1, 23, 59, 59], "2025-03-01", "2025-03-02"],
    ["mid month", [2025, 2, 15, 12, 0, 0], "2025-03-01", "2025-03-16"],
    ["last day of February", [2025, 1, 28, 18, 0, 0], "2025-02-01", "2025-03-01"],
    ["29 February of a leap year", [2024, 1, 29, 9, 0, 0], "2024-02-01", "2024-03-01"],
    ["last day of April", [2025, 3, 30, 9, 0, 0], "2025-04-01", "2025-05-01"],
    ["31 December", [2025, 11, 31, 23, 0, 0], "2025-12-01", "2026-01-01"],
  ])("on the %s", (_name, [y, m, d, h, mi, s], from, to) => {
    for (const tz of ["UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"]) {
      setTimeZone(tz);
      expect(monthRange(new Date(y, m, d, h, mi, s))).toEqual({ from, to });
    }
  });
});

describe("day labels and last sync", () => {
  const now = new Date(2025, 2, 1, 10, 0, 0);
  it.each([
    ["2025-03-01", "Today"],
    ["2025-02-28", "Yesterday"],
    ["", "\u2014"],
  ])("%j is %s", (key, label) => {
    expect(dayLabel(key, now)).toBe(label);
  });

  it("names other days in the locale with weekday, day and month", () => {
    expect(dayLabel("2025-02-20", now)).toBe(
      new Date(2025, 1, 20).toLocaleDateString(undefined, { weekday: "short", day: "2-digit", month: "short" }),
    );
  });

  it.each([
    ["never", null, /^Never$/],
    ["today", new Date(2025, 2, 1, 9, 5), /^Today at \S/],
    ["an earlier day", new Date(2025, 1, 28, 23, 55), /^Yesterday at \S/],
  ])("last sync %s", (_name, at, pattern) => {
    expect(lastSyncText(at, now)).toMatch(pattern);
  });
});

describe("session seconds and grouping", () => {
  const s = (over: Partial<TimeSessionSummary>): TimeSessionSummary => ({
    id: "x",
    startedAt: "2025-03-01T10:00:00Z",
    ...over,
  });

  it.each([
    ["a duration", s({ durationSeconds: 125 }), 125],
    ["a zero duration an hour apart", s({ durationSeconds: 0, stoppedAt: "2025-03-01T11:00:00Z" }), 0],
    ["no duration, a stop", s({ stoppedAt: "2025-03-01T10:00:30.500Z" }), 30.5],
    ["a stop before the start", s({ stoppedAt: "2025-03-01T09:00:00Z" }), 0],
    ["live", s({}), 0],
    ["live with an empty stop", s({ stoppedAt: "" }), 0],
    ["an unreadable stop", s({ stoppedAt: "soon" }), 0],
    ["an unreadable start", s({ startedAt: "garbage", stoppedAt: "2025-03-01T11:00:00Z" }), 0],
  ])("%s", (_name, session, seconds) => {
    expect(sessionSeconds(session)).toBe(seconds);
  });

  it("groups by day, latest day and latest session first, with totals", () => {
    setTimeZone("UTC");
    const days = groupByDay([
      s({ id: "a", startedAt: "2025-03-01T08:00:00Z", durationSeconds: 60 }),
      s({ id: "b", startedAt: "2025-03-02T08:00:00Z", durationSeconds: 10 }),
      s({ id: "c", startedAt: "2025-03-01T12:00:00Z", durationSeconds: 30 }),
      s({ id: "d", startedAt: undefined, durationSeconds: 5 }),
    ]);
    expect(days.map((d) => [d.key, d.sessions.map((x) => x.id), d.total])).toEqual([
      ["2025-03-02", ["b"], 10],
      ["2025-03-01", ["c", "a"], 90],
      ["", ["d"], 5],
    ]);
  });
});
