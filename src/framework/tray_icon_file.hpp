#pragma once
// Indicator hosts run in other processes and load the icon by name from a
// folder, so the tray image has to exist as a file they can read.
#include "framework/framework.hpp"

#include <filesystem>
#include <string>

namespace framework::detail {

struct TrayIconFile {
    std::filesystem::path folder;  // handed to hosts as the icon theme path
    std::string name;              // the icon name: the file is folder / (name + ".png")
};

// The user's private folder for this application's tray images under
// `base` (the runtime directory), created when missing; always mode 0700.
support::Result<std::filesystem::path, std::string> tray_icon_folder(const std::filesystem::path& base,
                                                                     const std::string& identifier);

// Writes `image` as a PNG into `folder`; the file appears complete or not at all.
support::Result<TrayIconFile, std::string> write_tray_icon(const std::filesystem::path& folder,
                                                           const std::string& icon_name, const RgbaImage& image);

}  // namespace framework::detail
