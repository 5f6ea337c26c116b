#pragma once
// Installs the companion GNOME Shell extension into the user's account and
// enables it, at every start and on every desktop. Never fails: whatever
// cannot be done is skipped silently.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace activity::platform_linux {

void setup_gnome_extension(const std::optional<std::filesystem::path>& resource_dir);

// The value of `enabled-extensions` with `uuid` appended, rebuilt from what
// `gsettings get` printed, in the form `gsettings set` takes.
std::string rebuild_enabled_extensions(std::string_view printed, std::string_view uuid);

}  // namespace activity::platform_linux
