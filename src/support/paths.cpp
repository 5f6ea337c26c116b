/*
 * Chooses the base directory for the agent's files: XDG_DATA_HOME, then HOME, then the system
 * temporary directory.
 */
#include "support/paths.hpp"

#include <cstdlib>

namespace support::paths {

std::optional<std::filesystem::path> user_data_dir() {
    // The XDG base-directory rules: only absolute paths count.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path data_dir_or_temp() {
    if (auto dir = user_data_dir()) return *dir;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // A failed temporary-directory lookup still yields a path: /tmp.
    return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace support::paths
