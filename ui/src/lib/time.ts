// Date and duration texts of the tracker. Everything local is the page's own
// time zone and locale.

const pad2 = (n: number) => String(n).padStart(2, "0");

// Whole seconds as h:mm:ss with at least two digits each; hours do not wrap.
export function hms(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

export const durationText = (seconds: number) => `${hms(seconds)} h`;

// Milliseconds since the epoch, or NaN for a missing or unreadable time.
export function parseTime(text: string | null | undefined): number {
  if (typeof text !== "string" || text === "") return NaN;
  return Date.parse(text);
}

// Whole seconds since `startedIso`, never negative; 0 when the start is unknown.
export function elapsedSince(startedIso: string | null | undefined, nowMs: number): number {
  const start = parseTime(startedIso);
  if (Number.isNaN(start)) return 0;
  return Math.max(0, Math.floor((nowMs - start) / 1000));
}

export function dateKey(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

// The local calendar date of a time text; "" when it does not read as a time.
export function dayKeyOf(text: string | null | undefined): string {
  const ms = parseTime(text);
  return Number.isNaN(ms) ? "" : dateKey(new Date(ms));
}

// This month so far: the first of the month up to tomorrow.
export function monthRange(now: Date): { from: string; to: string } {
  return {
    from: dateKey(new Date(now.getFullYear(), now.getMonth(), 1)),
    to: dateKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1)),
  };
}

export const UNKNOWN_TIME = "\u2014";

// Building a formatter costs far more than using one (a month of thousands of
// sessions took seconds), so a list formats all its times with one of its own.
// A new one follows a change of the time zone.
export const timeFormat = () => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });

export function clockTime(ms: number, format: Intl.DateTimeFormat = timeFormat()): string {
  if (Number.isNaN(ms)) return UNKNOWN_TIME;
  return format.format(ms);
}

export const clockTimeOf = (text: string | null | undefined, format?: Intl.DateTimeFormat) =>
  clockTime(parseTime(text), format);

export function dayLabel(key: string, now: Date): string {
  if (key === "") return UNKNOWN_TIME;
  if (key === dateKey(now)) return "Today";
  if (key === dateKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return "Yesterday";
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d).toLocaleDateString(undefined, { weekday: "short", day: "2-digit", month: "short" });
}

export const todayText = (now: Date) =>
  now.toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric", year: "numeric" });

// A sync made today reads "Today at 14:05"; one from an earlier day names that day.
export function lastSyncText(at: Date | null, now: Date): string {
  if (at === null) return "Never";
  const time = clockTime(at.getTime());
  if (dateKey(at) === dateKey(now)) return `Today at ${time}`;
  return `${dayLabel(dateKey(at), now)} at ${time}`;
}
