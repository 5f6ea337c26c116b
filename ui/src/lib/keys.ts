// The key a keyboard event names. WebKitGTK names Shift+Tab "Unidentified":
// the keyboard sends it as ISO_Left_Tab, a key the engine has no name for,
// although the physical key, `code`, still is Tab.
export function keyOf(e: { key: string; code: string }): string {
  return e.key === "Unidentified" && e.code === "Tab" ? "Tab" : e.key;
}
