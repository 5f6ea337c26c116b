#pragma once
// Decoding a screen image file whose format is recognised from its content.
#include "support/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace screenshot {

// WebP's own limit; nothing larger is decoded.
inline constexpr std::uint32_t kMaxImageSide = 16383;
// Room for six 4K monitors; it bounds the memory that a file of a few
// hundred bytes can make the decoder allocate (200 MB of RGBA).
inline constexpr std::uint64_t kMaxImagePixels = 50'000'000;

struct DecodedImage {
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, no row padding
    std::uint32_t width = 0, height = 0;
};

// PNG or JPEG, told apart by their signatures, as 8-bit RGBA. The size in
// the file's header is checked before any pixel memory is allocated, and a
// file cut off before the image's end is refused, not filled in.
support::Result<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace screenshot
