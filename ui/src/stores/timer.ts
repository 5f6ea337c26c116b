import { create } from "zustand";
import type { TimerState } from "../bridge/types";

interface TimerStore {
  timer: TimerState | null;
  setTimer: (timer: TimerState) => void;
}

export const useTimerStore = create<TimerStore>()((set) => ({
  timer: null,
  setTimer: (timer) => set({ timer }),
}));
