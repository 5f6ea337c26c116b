#pragma once
// Indicator hosts run in other processes and load the icon from a file, so
// the tray image has to exist as one they can read. Hosts are given the
// file's full path as the icon name: handing them a folder to search as well
// sends the indicator library, when no host is there, through a search of
// the toolkit's icon paths that reads past the end of their list.
#include "framework/framework.hpp"

#include <filesystem>
#include <string>

namespace framework::detail {

struct TrayIconFile {
    std::filesystem::path path;  // absolute: handed to hosts as the icon name
};

// The user's private folder for this application's tray images under
// `base` (the runtime directory), created when missing; always mode 0700.
support::Result<std::filesystem::path, std::string> tray_icon_folder(const std::filesystem::path& base,
                                                                     const std::string& identifier);

// The PNG of `image` in `folder`, named `icon_name`, a dash and a digest of
// the pixels. Encoded and written only when no such file is there yet (the
// file appears complete or not at all); earlier images of the same icon name
// are removed.
support::Result<TrayIconFile, std::string> write_tray_icon(const std::filesystem::path& folder,
                                                           const std::string& icon_name, const RgbaImage& image);

}  // namespace framework::detail
