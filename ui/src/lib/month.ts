import type { TimeSessionSummary } from "../bridge/types";
import { dayKeyOf, parseTime } from "./time";

export interface Day {
  key: string;
  sessions: TimeSessionSummary[];
  total: number;
}

export const isLive = (s: TimeSessionSummary) => s.stoppedAt === undefined || s.stoppedAt === "";

// Times that do not read count 0.
export function sessionSeconds(s: TimeSessionSummary): number {
  if (s.durationSeconds !== undefined) return s.durationSeconds;
  if (isLive(s)) return 0;
  const seconds = (parseTime(s.stoppedAt) - parseTime(s.startedAt)) / 1000;
  return Number.isNaN(seconds) ? 0 : Math.max(0, seconds);
}

export const productiveSeconds = (s: TimeSessionSummary) => s.productiveSeconds ?? 0;

// Days latest first, each with its sessions latest first.
export function groupByDay(sessions: TimeSessionSummary[]): Day[] {
  const days = new Map<string, Day>();
  for (const s of sessions) {
    const key = dayKeyOf(s.startedAt);
    let day = days.get(key);
    if (!day) {
      day = { key, sessions: [], total: 0 };
      days.set(key, day);
    }
    day.sessions.push(s);
    day.total += sessionSeconds(s);
  }
  const ordered = [...days.values()].sort((a, b) => b.key.localeCompare(a.key));
  for (const day of ordered) day.sessions.sort((a, b) => (b.startedAt ?? "").localeCompare(a.startedAt ?? ""));
  return ordered;
}
