import type { TimeSessionSummary } from "../bridge/types";
import { dayKeyOf, parseTime } from "./time";

export interface Day {
  key: string;
  sessions: TimeSessionSummary[];
  total: number;
}

const finite = (n: number) => (Number.isFinite(n) ? n : 0);

export function sessionSeconds(s: TimeSessionSummary): number {
  if (s.durationSeconds !== null && s.durationSeconds !== undefined) return finite(Number(s.durationSeconds));
  if (typeof s.stoppedAt === "string" && s.stoppedAt !== "") {
    return Math.max(0, finite((parseTime(s.stoppedAt) - parseTime(s.startedAt)) / 1000));
  }
  return 0;
}

export const productiveSeconds = (s: TimeSessionSummary) => finite(Number(s.productiveSeconds ?? 0));

const text = (v: unknown) => (typeof v === "string" ? v : "");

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
  for (const day of ordered) day.sessions.sort((a, b) => text(b.startedAt).localeCompare(text(a.startedAt)));
  return ordered;
}
