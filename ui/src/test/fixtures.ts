import type { AuthState, TimerState } from "../bridge/types";

export const signedIn: AuthState = {
  access_token: "at-1",
  refresh_token: "rt-1",
  user: { id: "u-1", email: "ada@example.com", full_name: "Ada Lovelace" },
  workspace: { id: "w-1", name: "Analytical Engines" },
  device_id: "d-1",
};

export const signedOut: AuthState = {
  access_token: null,
  refresh_token: null,
  user: null,
  workspace: null,
  device_id: null,
};

export const idleTimer: TimerState = {
  session_id: null,
  local_id: null,
  started_at_iso: null,
  project_id: null,
  task_id: null,
  running: false,
  idle_seconds_accumulated: 0,
};

export const runningTimer = (startedIso: string, project = "p-1", task = "t-1"): TimerState => ({
  session_id: "s-1",
  local_id: "l-1",
  started_at_iso: startedIso,
  project_id: project,
  task_id: task,
  running: true,
  idle_seconds_accumulated: 0,
});

export const workspace = {
  projects: [
    { id: "p-1", name: "Difference Engine" },
    { id: "p-2", name: "Empty Project" },
  ],
  tasks: [
    { id: "t-1", title: "Gears", projectId: "p-1" },
    { id: "t-2", title: "Punch cards", projectId: "p-1" },
  ],
};
