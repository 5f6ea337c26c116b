#include "screenshot/encode_webp.hpp"

#include "screenshot/frame_memory.hpp"

#include <webp/encode.h>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace screenshot {
namespace {

constexpr const char* kSizeMismatch = "ImageBuffer::from_raw failed (size mismatch)";

const char* describe(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_OK: return "no error";
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while writing the bitstream";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "a required parameter is missing";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture dimension (at most 16383 pixels a side)";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
        case VP8_ENC_ERROR_BAD_WRITE: return "the output could not be written";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "the output file would be too big";
        case VP8_ENC_ERROR_USER_ABORT: return "aborted";
        case VP8_ENC_ERROR_LAST: break;
    }
    return "unknown encoder error";
}

struct PictureGuard {
    WebPPicture picture;
    PictureGuard() { WebPPictureInit(&picture); }
    ~PictureGuard() { WebPPictureFree(&picture); }
    PictureGuard(const PictureGuard&) = delete;
    PictureGuard& operator=(const PictureGuard&) = delete;
};

int append_output(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(picture->custom_ptr);
    try {
        out->insert(out->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// Bytes the pixels take, or none when that does not fit in 64 bits.
std::optional<std::uint64_t> pixel_bytes(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;
    if (height != 0 && row > std::numeric_limits<std::uint64_t>::max() / height) return std::nullopt;
    return row * height;
}

// Imports the pixels into the encoder's own picture buffer.
support::Status<std::string> import(PictureGuard& guard, const std::uint8_t* rgba, std::uint32_t width,
                                    std::uint32_t height) {
    WebPPicture& picture = guard.picture;
    picture.use_argb = 1;  // lossless works on ARGB
    // libwebp refuses sides past its limit before allocating anything.
    if (width == 0 || height == 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        return support::err(fmt::format("WebP encode failed: {}", describe(VP8_ENC_ERROR_BAD_DIMENSION)));
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    if (!WebPPictureImportRGBA(&picture, rgba, static_cast<int>(width * 4)))
        return support::err(fmt::format("WebP encode failed: {}", describe(picture.error_code)));
    return support::ok();
}

support::Result<std::vector<std::uint8_t>, std::string> encode(PictureGuard& guard, WebpEffort effort) {
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return support::err(fmt::format("WebP encode failed: {}", describe(VP8_ENC_ERROR_INVALID_CONFIGURATION)));
    config.lossless = 1;
    config.exact = 1;  // keep the colour under fully transparent pixels
    config.method = effort.method;
    config.quality = effort.quality;
    // One thread: the encode runs on the pool worker that runs the capture
    // cycle, which has a worker per core already.
    config.thread_level = 0;
    if (!WebPValidateConfig(&config))
        return support::err(fmt::format("WebP encode failed: {}", describe(VP8_ENC_ERROR_INVALID_CONFIGURATION)));

    std::vector<std::uint8_t> out;
    out.reserve(kWebpInitialCapacity);
    guard.picture.writer = &append_output;
    guard.picture.custom_ptr = &out;
    if (!WebPEncode(&config, &guard.picture))
        return support::err(fmt::format("WebP encode failed: {}", describe(guard.picture.error_code)));
    return out;
}

}  // namespace

support::Result<std::vector<std::uint8_t>, std::string> encode_webp_lossless(std::span<const std::uint8_t> rgba,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              WebpEffort effort) {
    const auto needed = pixel_bytes(width, height);
    if (!needed || *needed > rgba.size()) return support::err(std::string(kSizeMismatch));
    PictureGuard guard;
    if (auto imported = import(guard, rgba.data(), width, height); !imported)
        return support::err(std::move(imported).error());
    return encode(guard, effort);
}

support::Result<std::vector<std::uint8_t>, std::string> encode_webp(CapturedFrame frame) {
    const auto needed = pixel_bytes(frame.width, frame.height);
    if (!needed || *needed > frame.rgba.size()) return support::err(std::string(kSizeMismatch));
    PictureGuard guard;
    auto imported = import(guard, frame.rgba.data(), frame.width, frame.height);
    // The encoder works on its own copy from here on: the frame can go, back
    // to the system before the encoder takes its working memory.
    std::vector<std::uint8_t>().swap(frame.rgba);
    release_free_memory();
    if (!imported) return support::err(std::move(imported).error());
    return encode(guard, kShippedWebpEffort);
}

}  // namespace screenshot
