/*
 * Turns a tray image into a PNG file that indicator hosts in other processes can load.
 * tray_icon_folder makes or checks a folder under the base directory that belongs to this user
 * with mode 0700. Its result is the folder that write_tray_icon expects. write_tray_icon checks
 * that the pixel count fits the size and names the file after a digest of the image. An existing
 * non-empty file of that name is reused, and otherwise the image is encoded and written. It then
 * deletes older images of the same icon name.
 */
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
    // A slash becomes '_' so the identifier stays a single path element, as in "a/b" to "a_b". An
    // empty identifier gets a fixed fallback name.
    std::string name = identifier.empty() ? std::string("quorvel-tray") : identifier;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

// A folder someone else made for us could be read or swapped under our feet.
support::Status<std::string> make_private(const std::filesystem::path& folder) {
    // lstat does not follow links, so a symlink in the folder's place fails the S_ISDIR check.
    // chmod also narrows a folder that already existed, since the mode given to
    // g_mkdir_with_parents applies only when the folder is created.
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return support::err(fmt::format("cannot inspect {}: {}", folder.string(), g_strerror(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return support::err(fmt::format("{} is not a folder of this user", folder.string()));
    if (chmod(folder.c_str(), 0700) != 0)
        return support::err(fmt::format("cannot restrict {}: {}", folder.string(), g_strerror(errno)));
    return support::ok();
}

// FNV-1a over the size and the pixels: it tells one image from another, and
// a start finds the file of an unchanged image without encoding it again.
std::string digest_of(const RgbaImage& image) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    // Width and height each go in as four bytes, lowest first, so 2 x 8 and 8 x 2 images with
    // equal pixels get different digests.
    for (int side : {image.width, image.height})
        for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(side >> shift));
    for (std::uint8_t byte : image.pixels) mix(byte);
    return fmt::format("{:016x}", hash);
}

bool is_own_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    // An empty file, a link or another user's file does not count, so write_tray_icon writes the
    // image again.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid() && info.st_size > 0;
}

// Images of this icon from earlier starts, and the unsuffixed name used before.
void remove_other_images(const std::filesystem::path& folder, const std::string& icon_name,
                         const std::filesystem::path& keep) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // With icon name "tray", the names kept are "tray.png" and names of exactly 4 + 1 + 16 + 4
        // = 25 characters. So "tray-extra.png" belongs to another icon and stays. Removal errors
        // are ignored.
        bool same_icon = name == icon_name + ".png" ||
                         (name.starts_with(icon_name + "-") && name.ends_with(".png") &&
                          name.size() == icon_name.size() + 1 + 16 + 4);
        if (same_icon && entry.path() != keep) std::filesystem::remove(entry.path(), error);
    }
}

bool has_consistent_size(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    // For example 16 x 16 needs 1024 bytes. The product is taken in size_t so large sides do not
    // overflow int.
    auto expected = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    return image.pixels.size() == expected;
}

support::Status<std::string> encode_to(const std::filesystem::path& path, const RgbaImage& image) {
    // A copy: the pixbuf must not depend on how long the caller keeps the pixels.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    // Eight bits per channel with alpha, rows of width * 4 bytes and no padding, which matches the
    // check in has_consistent_size.
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                                   image.height, image.width * 4));
    g_bytes_unref(bytes);

    gchar* raw_png = nullptr;
    gsize png_size = 0;
    ErrorSlot encode_error;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw_png, &png_size, "png", encode_error.out(), nullptr))
        return support::err(fmt::format("cannot encode the tray image: {}", encode_error.message()));
    GCharPtr png(raw_png);

    // Written beside the target and renamed over it, so a host never reads half a file.
    ErrorSlot write_error;
    if (!g_file_set_contents(path.c_str(), png.get(), static_cast<gssize>(png_size), write_error.out()))
        return support::err(fmt::format("cannot write {}: {}", path.string(), write_error.message()));
    return support::ok();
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
    // The 16 hex digits of the digest make an unchanged image map to the same name on every start,
    // so it is found and not encoded again.
    TrayIconFile file{folder / (icon_name + "-" + digest_of(image) + ".png")};
    if (!is_own_regular_file(file.path)) {
        auto written = encode_to(file.path, image);
        if (!written) return support::err(std::move(written).error());
    }
    remove_other_images(folder, icon_name, file.path);
    return file;
}

}  // namespace framework::detail
