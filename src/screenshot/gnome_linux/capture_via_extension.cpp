#include "screenshot/gnome_linux/capture_via_extension.hpp"

#include "screenshot/decode_image.hpp"
#include "screenshot/image_file.hpp"
#include "session/companion_extension.hpp"

namespace screenshot::gnome_linux {

std::optional<std::vector<CapturedFrame>> capture_via_extension() {
    const auto reply = session::call_extension("CaptureScreenshot", session::kCaptureCallLimit);
    if (!reply) return std::nullopt;
    // The path is taken as it stands: no escape in it is undone.
    const auto path = session::extension_reply_string(*reply);
    if (!path || path->empty()) return std::nullopt;
    auto file = read_named_file(*path);
    if (!file) return std::nullopt;  // left where it is
    delete_named_file(*path, *file);
    auto image = decode_image(file->bytes);
    if (!image) return std::nullopt;
    std::vector<CapturedFrame> frames;
    frames.push_back(CapturedFrame{std::move(image->rgba), image->width, image->height, 0, 1});
    return frames;
}

}  // namespace screenshot::gnome_linux
