#pragma once
// The X server's Z-pixmap layout of the root window's pixels, and its
// conversion into RGBA rows without padding.
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace screenshot {

struct PixelFormat {
    int bits_per_pixel = 32;
    int scanline_pad = 32;  // bits
    bool msb_first = false; // the image byte order
    std::uint32_t red_mask = 0xff0000, green_mask = 0x00ff00, blue_mask = 0x0000ff;

    // Bytes per row of an image `width` pixels wide.
    std::size_t stride(std::uint32_t width) const;
};

// Converts `height` rows of `src` (stride as the format says) into `out`
// (width * height * 4 bytes, alpha 255). Fails for a layout it cannot read.
support::Status<std::string> to_rgba(const PixelFormat& format, std::span<const std::uint8_t> src,
                                     std::uint32_t width, std::uint32_t height, std::uint8_t* out);

}  // namespace screenshot
