#pragma once
// Where the agent keeps its files: the XDG data directory, or the system's
// temporary directory when no data directory can be named.
#include <filesystem>
#include <optional>

namespace support::paths {

// $XDG_DATA_HOME, else $HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir(), else the system's temporary directory.
std::filesystem::path data_dir_or_temp();

}  // namespace support::paths
