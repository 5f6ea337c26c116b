import { useEffect, useRef, useState, type FormEvent } from "react";
import { login } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { focusIsLost, regainFocus } from "../lib/focus";
import { EMAIL_PLACEHOLDER, VERSION, WEB_DOMAIN } from "../settings";
import { useAuthStore } from "../stores/auth";

// Only the core's own texts for refused credentials are replaced.
const REFUSED = "Invalid email or password. Please try again.";

export function loginErrorText(reason: unknown): string {
  const text = errorText(reason, "Login failed");
  return text === "unauthenticated" || text === "not signed in" ? REFUSED : text;
}

function Logo() {
  return (
    <svg className="w-7 h-7" viewBox="0 0 64 64" fill="none" stroke="white" strokeWidth={5} aria-hidden="true">
      <circle cx={32} cy={32} r={22} />
      <line x1={32} y1={32} x2={23} y2={41} strokeLinecap="round" />
      <line x1={32} y1={32} x2={48} y2={20} strokeLinecap="round" />
      <circle cx={32} cy={32} r={2.5} fill="white" stroke="none" />
    </svg>
  );
}

const inputClass =
  "w-full px-3 py-2 bg-slate-900 border border-slate-700 rounded-lg text-sm text-white placeholder-slate-500 focus:outline-none focus:ring-2 focus:ring-brand-500";

export default function LoginView() {
  const setAuth = useAuthStore((s) => s.setAuth);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const blocked = busy || email === "" || password === "";
  const passwordRef = useRef<HTMLInputElement>(null);
  const submitRef = useRef<HTMLButtonElement>(null);

  // The busy button lets the focus go; after a failure it goes back into the
  // form: to the password for refused credentials, else to the button to try again.
  useEffect(() => {
    const button = submitRef.current;
    if (busy || error === null || !(focusIsLost() || document.activeElement === button)) return;
    const target = error === REFUSED ? passwordRef.current : button;
    if (target !== null) regainFocus(target);
  }, [busy, error]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (blocked) return;
    setError(null);
    setBusy(true);
    try {
      setAuth(await login(email, password));
    } catch (reason) {
      setError(loginErrorText(reason));
    }
    setBusy(false);
  };

  return (
    <div className="h-screen w-full flex flex-col items-center justify-center px-6 py-8 flex-1 min-h-0">
      <div className="w-full max-w-sm space-y-6">
        <div className="text-center">
          <div className="w-12 h-12 bg-brand-500 rounded-xl mx-auto mb-3 flex items-center justify-center">
            <Logo />
          </div>
          <h1 className="text-xl font-semibold text-white">Sign in to Pelvane</h1>
          <p className="text-sm text-slate-400 mt-1">Track time and capture activity from your desktop.</p>
        </div>
        <form className="space-y-3" onSubmit={submit}>
          <div>
            <label htmlFor="login-email" className="block text-xs font-medium text-slate-400 mb-1.5">
              Email
            </label>
            <input
              id="login-email"
              type="email"
              required
              autoFocus
              autoComplete="username"
              className={inputClass}
              placeholder={EMAIL_PLACEHOLDER}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          <div>
            <label htmlFor="login-password" className="block text-xs font-medium text-slate-400 mb-1.5">
              Password
            </label>
            <input
              id="login-password"
              ref={passwordRef}
              type="password"
              required
              autoComplete="current-password"
              className={inputClass}
              placeholder={"\u2022".repeat(8)}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          {error !== null && (
            <div className="p-2.5 bg-red-500/10 border border-red-500/30 rounded-lg text-xs text-red-300" role="alert">
              {error}
            </div>
          )}
          <button
            type="submit"
            ref={submitRef}
            disabled={blocked}
            className="w-full py-2.5 bg-brand-600 hover:bg-brand-500 disabled:bg-brand-800 disabled:cursor-not-allowed text-white text-sm font-medium rounded-lg transition-colors"
          >
            {busy ? "Signing in\u2026" : "Sign in"}
          </button>
        </form>
        <p className="text-center text-[11px] text-slate-600">
          {`${WEB_DOMAIN} \u00b7 v${VERSION}`}
        </p>
      </div>
    </div>
  );
}
