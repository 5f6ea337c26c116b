// Turns a rejected command into the one line a view shows.
export function errorText(reason: unknown, fallback: string): string {
  if (typeof reason === "string") return reason;
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (message !== null && message !== undefined) return String(message);
  }
  return fallback;
}
