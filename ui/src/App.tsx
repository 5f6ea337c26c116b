import { useEffect, useState } from "react";
import { invoke } from "./bridge";

type Status = { kind: "checking" } | { kind: "ready"; screenAccess: boolean } | { kind: "failed"; reason: string };

export default function App() {
  const [status, setStatus] = useState<Status>({ kind: "checking" });

  useEffect(() => {
    invoke<boolean>("cmd_check_screen_permission")
      .then((screenAccess) => setStatus({ kind: "ready", screenAccess }))
      .catch((e: unknown) => setStatus({ kind: "failed", reason: String(e) }));
  }, []);

  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 p-6">
      <h1 className="text-2xl font-semibold tracking-tight">Pelvane</h1>
      <p data-testid="core-status" className="text-sm text-slate-400">
        {status.kind === "checking" && "Connecting to the agent\u2026"}
        {status.kind === "ready" && `Agent running \u2014 screen capture ${status.screenAccess ? "allowed" : "not allowed"}`}
        {status.kind === "failed" && `Agent unavailable: ${status.reason}`}
      </p>
    </main>
  );
}
