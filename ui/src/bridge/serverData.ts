// The core passes the workspace server's data on as it came, so nothing about
// its shape is promised: this is the one place that turns it into the page's
// records. A list that is not an array reads as empty, an entry without a text
// `id` is left out, and a member of the wrong type reads as absent. A name or
// title is kept to a length that the views can show: the server may send
// megabytes, and laying them out would take the web process gigabytes.
import type { AuthState, ProjectSummary, TaskSummary, TimeSessionSummary, Workspace } from "./types";

export const SHOWN_LENGTH = 1000;

// At most SHOWN_LENGTH characters; a longer text ends in "…", never inside a surrogate pair.
export function shown(text: string): string {
  if (text.length <= SHOWN_LENGTH) return text;
  let end = SHOWN_LENGTH - 1;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}\u2026`;
}

type Entry = Record<string, unknown> & { id: string };

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const text = (v: unknown) => (typeof v === "string" ? v : undefined);
const shownText = (v: unknown) => (typeof v === "string" ? shown(v) : undefined);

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
    projects: entries(ws.projects).map((p): ProjectSummary => ({ id: p.id, name: shownText(p.name) })),
    tasks: entries(ws.tasks).map(
      (t): TaskSummary => ({ id: t.id, title: shownText(t.title), projectId: text(t.projectId) }),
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

// The core's signed-in state, with the names the page shows kept to their bound.
export function readAuth(auth: AuthState): AuthState {
  const bound = (v: string | null | undefined) => (typeof v === "string" ? shown(v) : v);
  const { user, workspace } = auth;
  return {
    ...auth,
    user: user && { ...user, full_name: bound(user.full_name) },
    workspace: workspace && { ...workspace, name: bound(workspace.name) },
  };
}
