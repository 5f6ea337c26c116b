import { useCallback, useEffect, useRef, useState } from "react";
import {
  getCurrentTimer,
  logout,
  openDashboard,
  recentSessions,
  registerDevice,
  startTimer,
  stopTimer,
  syncWorkspace,
} from "../bridge/commands";
import { errorText } from "../bridge/errors";
import type { TimeSessionSummary, Workspace } from "../bridge/types";
import { useFocusReturn } from "../lib/focus";
import { lastSyncText, monthRange, todayText } from "../lib/time";
import { useToday } from "../lib/useToday";
import { useAuthStore } from "../stores/auth";
import { useTimerStore } from "../stores/timer";
import Choice from "./Choice";
import MonthSection from "./MonthSection";
import RunningClock from "./RunningClock";
import ViewBoundary from "./ViewBoundary";

export const NOTES_LIMIT = 500;

const selectClass =
  "w-full px-3 py-2 bg-slate-900 border border-slate-700 rounded-lg text-sm text-white disabled:opacity-50 focus:outline-none focus:ring-2 focus:ring-brand-500";

export default function TrackerView() {
  const auth = useAuthStore((s) => s.auth);
  const timer = useTimerStore((s) => s.timer);
  const running = timer !== null && timer.running === true;

  const [workspace, setWorkspace] = useState<Workspace>({ projects: [], tasks: [] });
  const [loadingProjects, setLoadingProjects] = useState(true);
  const [project, setProject] = useState("");
  const [task, setTask] = useState("");
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notes, setNotes] = useState("");
  const [sessions, setSessions] = useState<TimeSessionSummary[]>([]);
  // A count, so that a Clock Out's load overlapping a refresh keeps the list busy until both end.
  const [monthLoads, setMonthLoads] = useState(0);
  const [lastSync, setLastSync] = useState<Date | null>(null);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const today = useToday();
  const userId = auth?.user?.id;

  const loadWorkspace = useCallback(async () => {
    setLoadError(null);
    setLoadingProjects(true);
    try {
      await registerDevice();
    } catch {
      // The device may already be known; the workspace load goes on.
    }
    try {
      const data = await syncWorkspace();
      if (alive.current) setWorkspace(data);
    } catch {
      if (alive.current) setLoadError("Could not load projects \u2014 check your connection and refresh.");
    }
    if (alive.current) setLoadingProjects(false);
  }, []);

  const loadMonth = useCallback(async () => {
    if (typeof userId !== "string" || userId === "") return;
    setMonthLoads((n) => n + 1);
    const { from, to } = monthRange(new Date());
    try {
      const list = await recentSessions(userId, from, to);
      if (alive.current) {
        setSessions(list);
        setLastSync(new Date());
      }
    } catch {
      // The list keeps what it showed.
    }
    if (alive.current) setMonthLoads((n) => n - 1);
  }, [userId]);

  useEffect(() => {
    (async () => {
      await loadWorkspace();
      if (alive.current) await loadMonth();
    })();
    // Once per showing of the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const presetProject = timer?.project_id;
  const presetTask = timer?.task_id;
  useEffect(() => {
    if (typeof presetProject === "string" && presetProject !== "") setProject(presetProject);
    if (typeof presetTask === "string" && presetTask !== "") setTask(presetTask);
  }, [presetProject, presetTask]);

  const { projects, tasks } = workspace;
  const tasksOnOffer = project === "" ? tasks : tasks.filter((t) => t.projectId === project);
  const monthLoading = monthLoads > 0;
  const refreshing = loadingProjects || monthLoading;

  const mainDisabled = busy || (!running && (loadingProjects || projects.length === 0));
  const main = useFocusReturn<HTMLButtonElement>(!mainDisabled);
  const refreshButton = useFocusReturn<HTMLButtonElement>(!refreshing);

  const clockIn = async () => {
    if (project === "") return setActionError("Pick a project first");
    if (task === "") return setActionError("Pick a task first");
    setActionError(null);
    main.hold();
    setBusy(true);
    try {
      const state = await startTimer({ project_id: project, task_id: task });
      useTimerStore.getState().setTimer(state);
      if (alive.current) setNotes("");
    } catch (reason) {
      if (alive.current) setActionError(errorText(reason, "Failed to start"));
    }
    if (alive.current) setBusy(false);
  };

  const clockOut = async () => {
    main.hold();
    setBusy(true);
    try {
      const state = await stopTimer(notes);
      useTimerStore.getState().setTimer(state);
      if (alive.current) {
        setNotes("");
        void loadMonth();
      }
    } catch (reason) {
      if (alive.current) setActionError(errorText(reason, "Failed to stop"));
      try {
        useTimerStore.getState().setTimer(await getCurrentTimer());
      } catch {
        // The clock keeps what it showed.
      }
    }
    if (alive.current) setBusy(false);
  };

  const signOut = async () => {
    setBusy(true);
    try {
      await logout();
    } catch {
      // Signed out locally all the same.
    }
    useAuthStore.getState().clear();
    if (alive.current) setBusy(false);
  };

  const refresh = async () => {
    refreshButton.hold();
    await Promise.all([loadWorkspace(), loadMonth()]);
  };

  const taskPrompt =
    project === ""
      ? "Choose a project first"
      : tasksOnOffer.length === 0
        ? "No tasks assigned to you on this project"
        : "Select a task\u2026";

  return (
    <div className="h-screen flex flex-col bg-slate-950 text-slate-100 flex-1 min-h-0">
      <header className="px-5 py-3 border-b border-slate-800 flex items-start justify-between gap-3 flex-shrink-0">
        <div className="min-w-0">
          <div className="text-xs text-slate-500 break-words">{auth?.workspace?.name || "Workspace"}</div>
          <div className="text-sm font-medium text-white truncate">{auth?.user?.full_name ?? ""}</div>
        </div>
        <button
          type="button"
          className="text-xs text-slate-500 hover:text-slate-300 disabled:opacity-50 flex-shrink-0"
          disabled={busy}
          onClick={signOut}
        >
          Sign out
        </button>
      </header>

      <section className="px-5 pt-5 pb-4 flex flex-col items-center border-b border-slate-800/60 flex-shrink-0">
        <div className="text-xs text-slate-500 mb-1">{todayText(today)}</div>
        <RunningClock running={running} startedIso={timer?.started_at_iso} />
        <div className="text-xs text-slate-500 mt-1" role="status">
          {running ? "Tracking\u2026" : "Not started yet"}
        </div>

        <div className="w-full mt-4 space-y-2">
          <ViewBoundary resetKey={workspace}>
            {loadingProjects ? (
              <div
                className="w-full px-3 py-2.5 bg-slate-900 border border-slate-800 rounded-lg text-xs text-slate-500 text-center"
                role="status"
              >
                Loading projects{"\u2026"}
              </div>
            ) : projects.length === 0 ? (
              <div className="w-full px-3 py-2.5 bg-slate-900 border border-slate-800 rounded-lg text-xs text-slate-400">
                <div className="font-medium text-slate-200 mb-1">No projects assigned to you yet</div>
                <div className="text-slate-500 leading-relaxed">
                  Ask your workspace admin to add you to a project, then refresh.
                </div>
              </div>
            ) : (
              <>
                <Choice
                  label="Project"
                  className={selectClass}
                  disabled={running}
                  value={project}
                  options={[
                    { value: "", text: "Select a project\u2026" },
                    ...projects.map((p) => ({ value: p.id, text: p.name ?? "" })),
                  ]}
                  onChoose={(value) => {
                    setProject(value);
                    setTask("");
                  }}
                />
                <Choice
                  label="Task"
                  className={selectClass}
                  disabled={running || project === ""}
                  value={task}
                  options={[{ value: "", text: taskPrompt }, ...tasksOnOffer.map((t) => ({ value: t.id, text: t.title ?? "" }))]}
                  onChoose={setTask}
                />
              </>
            )}
          </ViewBoundary>
        </div>

        {running && (
          <div className="w-full mt-3">
            <textarea
              aria-label="Notes"
              rows={2}
              className="w-full px-3 py-2 bg-slate-900 border border-slate-700 rounded-lg text-xs text-white placeholder-slate-600 resize-none focus:outline-none focus:ring-2 focus:ring-brand-500"
              placeholder="What are you working on? (saved when you stop)"
              value={notes}
              onChange={(e) => setNotes(e.target.value.slice(0, NOTES_LIMIT))}
            />
          </div>
        )}

        {actionError !== null && (
          <div
            className="mt-3 p-2 w-full bg-red-500/10 border border-red-500/30 rounded-lg text-xs text-red-300"
            role="alert"
          >
            {actionError}
          </div>
        )}

        <button
          type="button"
          ref={main.ref}
          className={`mt-4 w-full py-3 rounded-xl font-semibold text-white transition-colors disabled:opacity-50 disabled:cursor-not-allowed ${running ? "bg-red-600 hover:bg-red-500" : "bg-brand-600 hover:bg-brand-500"}`}
          disabled={mainDisabled}
          onClick={running ? clockOut : clockIn}
        >
          {busy ? "\u2026" : running ? "Clock Out" : "Clock In"}
        </button>
      </section>

      <MonthSection sessions={sessions} loading={monthLoading} today={today} />

      {loadError !== null && (
        <div className="px-4 py-1 text-[10px] text-amber-400/80 border-t border-slate-800 flex-shrink-0" role="alert">
          {loadError}
        </div>
      )}

      <footer className="px-3 py-2.5 border-t border-slate-800 flex items-center gap-2 flex-shrink-0">
        <button
          type="button"
          className="w-9 h-9 flex items-center justify-center rounded-lg border border-slate-700 text-slate-400 hover:text-brand-300 hover:border-brand-500/40 disabled:opacity-40 transition-colors flex-shrink-0"
          ref={refreshButton.ref}
          title="Refresh"
          aria-label="Refresh"
          disabled={refreshing}
          onClick={refresh}
        >
          <span className={refreshing ? "inline-block animate-spin" : "inline-block"} aria-hidden="true">
            {"\u21bb"}
          </span>
        </button>
        <div className="flex-1 min-w-0 leading-tight">
          <div className="text-[10px] text-slate-500">Last sync</div>
          <div className="text-[11px] text-slate-300 truncate">{lastSyncText(lastSync, today)}</div>
        </div>
        <button
          type="button"
          className="px-3 py-2 rounded-lg border border-brand-500/40 text-brand-300 hover:bg-brand-600 hover:text-white text-xs font-medium transition-colors flex-shrink-0"
          onClick={() => {
            openDashboard().catch(() => undefined);
          }}
        >
          Open Dashboard
        </button>
      </footer>
    </div>
  );
}
