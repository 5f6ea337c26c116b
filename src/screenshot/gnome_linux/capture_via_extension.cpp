#include "screenshot/gnome_linux/capture_via_extension.hpp"

#include "screenshot/decode_image.hpp"
#include "screenshot/image_file.hpp"
#include "session/companion_extension.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace screenshot::gnome_linux {
namespace {

// The name our extension gives its files: a GLib temporary file made from
// "pelvane-screenshot-XXXXXX.png", whose six X's become letters or digits.
// Whoever else owns org.gnome.Shell (any process can, where GNOME Shell does
// not run) may name any file of the user; one of another name is not ours.
bool named_by_our_extension(std::string_view path) {
    constexpr std::string_view prefix = "pelvane-screenshot-", suffix = ".png";
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

std::optional<std::vector<CapturedFrame>> capture_via_extension() {
    const auto requested_at = std::chrono::system_clock::now();
    const auto reply = session::call_extension("CaptureScreenshot", session::kCaptureCallLimit);
    if (!reply) return std::nullopt;
    // The path is taken as it stands: no escape in it is undone.
    const auto path = session::extension_reply_string(*reply);
    if (!path || path->empty()) return std::nullopt;
    if (!named_by_our_extension(*path)) {
        LOG_WARN(support::log::kScreenshot, "extension screenshot {} left alone: not a name our extension gives",
                 *path);
        return std::nullopt;
    }
    auto file = take_named_file(*path, requested_at);
    if (!file) {
        LOG_WARN(support::log::kScreenshot, "extension screenshot {} left alone: {}", *path, file.error());
        return std::nullopt;
    }
    auto image = decode_image(*file);
    if (!image) return std::nullopt;
    std::vector<CapturedFrame> frames;
    frames.push_back(CapturedFrame{std::move(image->rgba), image->width, image->height, 0, 1});
    return frames;
}

}  // namespace screenshot::gnome_linux
