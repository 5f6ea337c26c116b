import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // The page is embedded in the executable; module preload polyfills and
  // source maps would only grow it.
  build: { outDir: "dist", sourcemap: false, modulePreload: { polyfill: false }, target: "es2022" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A guard against a test that hangs, not a speed target: every test waits
    // for conditions or moves fake timers, and on a busy machine a test of a
    // second (the first render of a file, a list of thousands) takes many.
    testTimeout: 120_000,
    // Unmounting a list of thousands after its test takes more than the default 10 s there too.
    hookTimeout: 60_000,
  },
});
