#pragma once
// The companion GNOME Shell extension as the agent sees it: its UUID and its
// two methods on the session bus, called through the desktop tool gdbus.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace session {

// Names the installation folder and the entry in GNOME's enabled-extensions.
inline constexpr std::string_view kExtensionUuid = "pelvane-window-tracker@pelvane.com";
inline constexpr std::string_view kExtensionBusName = "org.gnome.Shell";
inline constexpr std::string_view kExtensionObjectPath = "/com/pelvane/WindowTracker";
inline constexpr std::string_view kExtensionInterface = "com.pelvane.WindowTracker";

// GNOME Shell 45 and later load the extension as an ES module; 42 to 44 load
// the script form; an older Shell loads neither.
inline constexpr int kFirstModuleShell = 45;
inline constexpr int kFirstScriptShell = 42;

// How long a call may take before it counts as failed. Whatever owns the
// Shell's bus name may never answer, and gdbus would then wait for D-Bus's
// default of 25 s, on the main thread for the session report. A busy Shell
// answers GetFocused well within its bound, so no false re-login banner
// comes of it; a capture of a large screen takes longer.
inline constexpr std::chrono::seconds kFocusedCallLimit{5};
inline constexpr std::chrono::seconds kCaptureCallLimit{20};

// Calls `method` ("GetFocused", "CaptureScreenshot") with gdbus, run to its
// end or to `limit`. Gives the tool's standard output when it started and
// exited with 0 in time; none otherwise. The tool is not started when it
// cannot succeed: gdbus is not on the search path, or nobody owns the bus
// name on the session bus.
std::optional<std::string> call_extension(std::string_view method, std::chrono::milliseconds limit);

// The string of a gdbus reply: the text strictly between its first and last
// apostrophe, read as UTF-8 with invalid sequences replaced. None with fewer
// than two apostrophes.
std::optional<std::string> extension_reply_string(std::string_view gdbus_stdout);

// Whether the session bus has an owner for `name`; false when the bus cannot
// be reached.
bool bus_name_has_owner(std::string_view name);

// Whether the extension answers GetFocused (the reply is not looked at).
bool extension_active();

}  // namespace session
