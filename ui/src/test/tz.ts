// The page's time zone, switched per test through the TZ variable of the test process.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const original = env.TZ;

export function setTimeZone(tz: string) {
  env.TZ = tz;
}

export function restoreTimeZone() {
  env.TZ = original;
}
