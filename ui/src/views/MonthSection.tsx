import { memo, useMemo, type KeyboardEvent } from "react";
import type { TimeSessionSummary } from "../bridge/types";
import { groupByDay, isLive, productiveSeconds, sessionSeconds } from "../lib/month";
import { clockTimeOf, dayLabel, durationText, timeFormat } from "../lib/time";
import ViewBoundary from "./ViewBoundary";

function SessionCard({ s, format }: { s: TimeSessionSummary; format: Intl.DateTimeFormat }) {
  const live = isLive(s);
  const productive = productiveSeconds(s);
  return (
    <li className="flex items-center gap-3 px-3 py-2 bg-slate-900 border border-slate-800 rounded-lg">
      <div className="flex-1 grid grid-cols-2 gap-2 min-w-0">
        <div>
          <div className="text-[10px] text-slate-500">Clock In</div>
          <div className="text-xs font-medium text-slate-200">{clockTimeOf(s.startedAt, format)}</div>
        </div>
        <div>
          <div className="text-[10px] text-slate-500">Clock Out</div>
          <div className={`text-xs font-medium ${live ? "text-emerald-400" : "text-slate-200"}`}>
            {live ? "Live" : clockTimeOf(s.stoppedAt, format)}
          </div>
        </div>
      </div>
      <div className="text-right flex-shrink-0">
        <div className="text-xs font-semibold text-slate-200 tabular-nums">{durationText(sessionSeconds(s))}</div>
        {productive > 0 && (
          <div className="text-[10px] text-emerald-400 tabular-nums">{`${durationText(productive)} prod.`}</div>
        )}
      </div>
    </li>
  );
}

interface Props {
  sessions: TimeSessionSummary[];
  loading: boolean;
  // The local date that "Today" and "Yesterday" refer to; it turns at midnight.
  today: Date;
}

function MonthList({ sessions, loading, today: now }: Props) {
  const days = useMemo(() => groupByDay(sessions), [sessions]);
  // Made again with the list or the day, so a changed time zone shows by then.
  const format = useMemo(timeFormat, [sessions, now]);
  const total = days.reduce((sum, d) => sum + d.total, 0);

  let body;
  if (loading && sessions.length === 0) {
    body = (
      <div className="space-y-2" aria-hidden="true">
        <div className="h-14 bg-slate-900 rounded-lg animate-pulse" />
        <div className="h-14 bg-slate-900 rounded-lg animate-pulse" />
        <div className="h-14 bg-slate-900 rounded-lg animate-pulse" />
      </div>
    );
  } else if (days.length === 0) {
    body = <p className="text-xs text-slate-600 text-center py-6">No sessions this month yet.</p>;
  } else {
    body = (
      <div className="space-y-3">
        {days.map((day) => (
          <section key={day.key} aria-label={dayLabel(day.key, now)}>
            <div className="flex items-center justify-between px-1 mb-1.5">
              <h3 className="text-xs font-medium text-slate-300">{dayLabel(day.key, now)}</h3>
              <span className="text-xs font-semibold text-slate-200 tabular-nums">{durationText(day.total)}</span>
            </div>
            <ul className="space-y-1.5">
              {day.sessions.map((s, i) => (
                <SessionCard key={`${s.id}#${i}`} s={s} format={format} />
              ))}
            </ul>
          </section>
        ))}
      </div>
    );
  }

  return (
    <>
      <div className="flex items-center justify-between px-1 mb-2">
        <h2 className="text-xs font-semibold text-slate-400 uppercase tracking-wider">This month</h2>
        {total > 0 && <span className="text-xs text-slate-500 tabular-nums">{durationText(total)}</span>}
      </div>
      {body}
    </>
  );
}

// What one arrow press scrolls: about half a session card.
const LINE = 40;

// The keys that scroll a page, handled here rather than left to the engine,
// which does not scroll a focused list by all of them.
export function scrollByKey(list: HTMLElement, key: string): boolean {
  const page = Math.max(LINE, list.clientHeight - LINE);
  const to: Record<string, number> = {
    ArrowDown: list.scrollTop + LINE,
    ArrowUp: list.scrollTop - LINE,
    PageDown: list.scrollTop + page,
    PageUp: list.scrollTop - page,
    Home: 0,
    End: list.scrollHeight,
  };
  if (!(key in to)) return false;
  list.scrollTop = Math.min(Math.max(0, to[key]), Math.max(0, list.scrollHeight - list.clientHeight));
  return true;
}

// Memoised: the tracker re-renders on its own state changes, and the list need
// not follow unless its sessions, its loading flag or the date change.
// A Tab stop of its own, so that the arrows and Page keys scroll it.
function MonthSection(props: Props) {
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (scrollByKey(e.currentTarget, e.key)) e.preventDefault();
  };
  return (
    <div
      className="flex-1 overflow-y-auto px-4 py-4 focus:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-brand-500"
      tabIndex={0}
      role="region"
      aria-label="This month"
      onKeyDown={onKeyDown}
    >
      <ViewBoundary resetKey={props.sessions}>
        <MonthList {...props} />
      </ViewBoundary>
    </div>
  );
}

export default memo(MonthSection);
