import { create } from "zustand";
import { readAuth } from "../bridge/serverData";
import type { AuthState } from "../bridge/types";

interface AuthStore {
  auth: AuthState | null;
  initialized: boolean;
  setAuth: (auth: AuthState) => void;
  clear: () => void;
  markInitialized: () => void;
}

export const useAuthStore = create<AuthStore>()((set) => ({
  auth: null,
  initialized: false,
  setAuth: (auth) => set({ auth: readAuth(auth) }),
  clear: () => set({ auth: null }),
  markInitialized: () => set({ initialized: true }),
}));

// Only the access token and the user decide; the refresh token and device id never do.
export function isSignedIn(auth: AuthState | null): boolean {
  return (
    auth !== null &&
    typeof auth.access_token === "string" &&
    auth.access_token.length > 0 &&
    auth.user !== null &&
    auth.user !== undefined
  );
}
