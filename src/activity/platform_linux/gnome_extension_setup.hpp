#pragma once
// Installs the companion GNOME Shell extension into the user's account, in
// the form that the desktop's GNOME Shell loads, and enables it, at every
// start and on every desktop. Never fails: whatever cannot be done is
// skipped silently.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace activity::platform_linux {

void setup_gnome_extension(const std::optional<std::filesystem::path>& resource_dir);

// The folder of the resource directory that holds the form of the extension
// that a GNOME Shell of major version `shell_major` loads: the script form
// for 42 to 44, the ES module otherwise.
std::filesystem::path extension_source(const std::filesystem::path& resource_dir, std::optional<int> shell_major);

// The value of `enabled-extensions` with `uuid` appended, rebuilt from what
// `gsettings get` printed, in the form `gsettings set` takes.
std::string rebuild_enabled_extensions(std::string_view printed, std::string_view uuid);

}  // namespace activity::platform_linux
