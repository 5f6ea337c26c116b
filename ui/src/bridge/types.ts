// The core's records as the page reads them; fields the page ignores are left out.
export interface UserProfile {
  id?: string | null;
  email?: string | null;
  full_name?: string | null;
}

export interface WorkspaceSummary {
  id?: string | null;
  name?: string | null;
}

export interface AuthState {
  access_token?: string | null;
  refresh_token?: string | null;
  user?: UserProfile | null;
  workspace?: WorkspaceSummary | null;
  device_id?: string | null;
}

export interface TimerState {
  session_id?: string | null;
  local_id?: string | null;
  started_at_iso?: string | null;
  project_id?: string | null;
  task_id?: string | null;
  running?: boolean;
  idle_seconds_accumulated?: number;
}

export interface ProjectSummary {
  id: string;
  name: string;
}

export interface TaskSummary {
  id: string;
  title: string;
  projectId: string;
}

export interface DesktopSyncResponse {
  projects?: ProjectSummary[] | null;
  tasks?: TaskSummary[] | null;
}

export interface TimeSessionSummary {
  id: string;
  startedAt?: string | null;
  stoppedAt?: string | null;
  durationSeconds?: number | null;
  productiveSeconds?: number | null;
}

export interface SessionListResponse {
  data?: TimeSessionSummary[] | null;
}

export interface SessionInfo {
  needs_relogin?: boolean;
}

export interface IdleEvent {
  idle_seconds: number;
  triggered_at?: string;
  session_id?: string | null;
}
