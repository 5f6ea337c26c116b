// One wrapper per command the page calls, with the argument keys the core reads.
import { invoke, subscribe } from "./native";
import { readSessions, readWorkspace } from "./serverData";
import type { AuthState, IdleEvent, SessionInfo, TimeSessionSummary, TimerState, Workspace } from "./types";

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

export const login = (email: string, password: string) =>
  invoke("cmd_login", { email, password }) as Promise<AuthState>;

export const logout = () => invoke("cmd_logout") as Promise<null>;

export const session = () => invoke("cmd_session") as Promise<AuthState>;

export const registerDevice = () => invoke("cmd_register_device");

export const startTimer = (sel: { project_id?: string | null; task_id?: string | null }) =>
  invoke("cmd_start_timer", { projectId: orNull(sel.project_id), taskId: orNull(sel.task_id) }) as Promise<TimerState>;

export const stopTimer = (notes?: string | null) =>
  invoke("cmd_stop_timer", { notes: orNull(notes) }) as Promise<TimerState>;

export const getCurrentTimer = () => invoke("cmd_get_current_timer") as Promise<TimerState>;

export const syncWorkspace = async (): Promise<Workspace> => readWorkspace(await invoke("cmd_sync_workspace"));

export const recentSessions = async (userId: string, from: string, to: string): Promise<TimeSessionSummary[]> =>
  readSessions(await invoke("cmd_recent_sessions", { userId, from, to }));

export const openDashboard = () => invoke("cmd_open_dashboard");

export const sessionInfo = () => invoke("cmd_session_info") as Promise<SessionInfo>;

export const requestRestart = () => invoke("cmd_request_restart");

export const onIdleThreshold = (handler: (e: IdleEvent) => void) =>
  subscribe("idle:threshold", (envelope) => handler(envelope.payload as IdleEvent));

export const onIdleResumed = (handler: () => void) => subscribe("idle:resumed", () => handler());
