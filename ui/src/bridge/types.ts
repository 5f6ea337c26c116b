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

// The server's workspace and session data as the page reads it (./serverData):
// a member the server sent with the wrong type is absent here.
export interface ProjectSummary {
  id: string;
  name?: string;
}

export interface TaskSummary {
  id: string;
  title?: string;
  projectId?: string;
}

export interface Workspace {
  projects: ProjectSummary[];
  tasks: TaskSummary[];
}

// `stoppedAt` is absent while the session is live.
export interface TimeSessionSummary {
  id: string;
  startedAt?: string;
  stoppedAt?: string;
  durationSeconds?: number;
  productiveSeconds?: number;
}

export interface SessionInfo {
  needs_relogin?: boolean;
}

export interface IdleEvent {
  idle_seconds: number;
  triggered_at?: string;
  session_id?: string | null;
}
