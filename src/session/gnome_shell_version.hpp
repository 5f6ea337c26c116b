#pragma once
// Which GNOME Shell runs this session: its form of extension, and whether a
// relogin can make the companion extension load at all, hang on it.
#include <optional>
#include <string_view>

namespace session {

// The major version of the GNOME Shell on the session bus (its ShellVersion
// property), or else of the installed one (`gnome-shell --version`); none
// when neither answers. Blocks for one bus call, and the tool only when the
// bus has no answer.
std::optional<int> gnome_shell_major_version();

// The major version in "43.9", "3.38.4", "45.beta" or the tool's
// "GNOME Shell 43.9"; none when the text does not start with one.
std::optional<int> parse_gnome_shell_major(std::string_view text);

}  // namespace session
