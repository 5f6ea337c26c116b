#include "framework/tray_icon_file.hpp"

#include "framework/gobject.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace framework::detail {
namespace {

std::string folder_name(const std::string& identifier) {
    std::string name = identifier.empty() ? std::string("quorvel-tray") : identifier;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// A folder someone else made for us could be read or swapped under our feet.
support::Status<std::string> make_private(const std::filesystem::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return support::err(fmt::format("cannot inspect {}: {}", folder.string(), g_strerror(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return support::err(fmt::format("{} is not a folder of this user", folder.string()));
    if (chmod(folder.c_str(), 0700) != 0)
        return support::err(fmt::format("cannot restrict {}: {}", folder.string(), g_strerror(errno)));
    return support::ok();
}

bool has_consistent_size(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    auto expected = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    return image.pixels.size() == expected;
}

}  // namespace

support::Result<std::filesystem::path, std::string> tray_icon_folder(const std::filesystem::path& base,
                                                                     const std::string& identifier) {
    std::filesystem::path folder = base / folder_name(identifier);
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return support::err(fmt::format("cannot create {}: {}", folder.string(), g_strerror(errno)));
    auto made_private = make_private(folder);
    if (!made_private) return support::err(std::move(made_private).error());
    return folder;
}

support::Result<TrayIconFile, std::string> write_tray_icon(const std::filesystem::path& folder,
                                                           const std::string& icon_name, const RgbaImage& image) {
    if (!has_consistent_size(image))
        return support::err(fmt::format("tray image has {} bytes for {} x {} pixels", image.pixels.size(),
                                        image.width, image.height));
    // A copy: the pixbuf must not depend on how long the caller keeps the pixels.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                                   image.height, image.width * 4));
    g_bytes_unref(bytes);

    gchar* raw_png = nullptr;
    gsize png_size = 0;
    ErrorSlot encode_error;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw_png, &png_size, "png", encode_error.out(), nullptr))
        return support::err(fmt::format("cannot encode the tray image: {}", encode_error.message()));
    GCharPtr png(raw_png);

    TrayIconFile file{folder, icon_name};
    auto path = folder / (icon_name + ".png");
    // Written beside the target and renamed over it, so a host never reads half a file.
    ErrorSlot write_error;
    if (!g_file_set_contents(path.c_str(), png.get(), static_cast<gssize>(png_size), write_error.out()))
        return support::err(fmt::format("cannot write {}: {}", path.string(), write_error.message()));
    return file;
}

}  // namespace framework::detail
