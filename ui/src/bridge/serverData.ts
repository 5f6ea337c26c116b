// The core passes the workspace server's data on as it came, so nothing about
// its shape is promised: this is the one place that turns it into the page's
// records. A list that is not an array reads as empty, an entry without a text
// `id` is left out, and a member of the wrong type reads as absent.
import type { ProjectSummary, TaskSummary, TimeSessionSummary, Workspace } from "./types";

type Entry = Record<string, unknown> & { id: string };

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const text = (v: unknown) => (typeof v === "string" ? v : undefined);

// JSON numbers too large for a double arrive as Infinity.
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

function entries(list: unknown): Entry[] {
  if (!Array.isArray(list)) return [];
  return list.filter((e): e is Entry => isObject(e) && typeof e.id === "string");
}

// The data of cmd_sync_workspace.
export function readWorkspace(data: unknown): Workspace {
  const ws = isObject(data) ? data : {};
  return {
    projects: entries(ws.projects).map((p): ProjectSummary => ({ id: p.id, name: text(p.name) })),
    tasks: entries(ws.tasks).map(
      (t): TaskSummary => ({ id: t.id, title: text(t.title), projectId: text(t.projectId) }),
    ),
  };
}

// The result of cmd_recent_sessions: its `data` list.
export function readSessions(result: unknown): TimeSessionSummary[] {
  return entries(isObject(result) ? result.data : undefined).map((s) => ({
    id: s.id,
    startedAt: text(s.startedAt),
    stoppedAt: text(s.stoppedAt),
    durationSeconds: count(s.durationSeconds),
    productiveSeconds: count(s.productiveSeconds),
  }));
}
