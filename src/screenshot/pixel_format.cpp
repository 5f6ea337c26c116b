#include "screenshot/pixel_format.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace screenshot {
namespace {

// One colour channel of a pixel value, widened to 8 bits.
struct Channel {
    explicit Channel(std::uint32_t mask)
        : shift(mask ? std::countr_zero(mask) : 0), bits(mask ? std::popcount(mask) : 0), mask_(mask) {}
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel & mask_) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        const std::uint32_t max = (1u << bits) - 1;
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
    int shift, bits;
    std::uint32_t mask_;
};

std::uint32_t read_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
    std::uint32_t v = 0;
    if (msb_first) {
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

std::size_t PixelFormat::stride(std::uint32_t width) const {
    const std::size_t bits = std::size_t(width) * bits_per_pixel;
    const std::size_t pad = scanline_pad > 0 ? std::size_t(scanline_pad) : 8;
    return (bits + pad - 1) / pad * pad / 8;
}

support::Status<std::string> to_rgba(const PixelFormat& format, std::span<const std::uint8_t> src,
                                     std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const int bpp = format.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
        return support::err(fmt::format("unsupported pixel format: {} bits per pixel", bpp));
    const std::size_t stride = format.stride(width);
    if (src.size() < stride * height)
        return support::err(fmt::format("the server sent {} bytes for a {}x{} image", src.size(), width, height));
    const int bytes = bpp / 8;

    // The common case, 32-bit BGRX in little-endian order, without the
    // general per-channel arithmetic.
    if (bpp == 32 && !format.msb_first && format.red_mask == 0xff0000 && format.green_mask == 0xff00 &&
        format.blue_mask == 0xff) {
        // Whole words, so that the compiler can vectorise the swap.
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = src.data() + y * stride;
            std::uint8_t* dst = out + std::size_t(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint32_t v;
                std::memcpy(&v, row + std::size_t(x) * 4, 4);
                const std::uint32_t rgba = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
                std::memcpy(dst + std::size_t(x) * 4, &rgba, 4);
            }
        }
        return support::ok();
    }

    const Channel red(format.red_mask), green(format.green_mask), blue(format.blue_mask);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = src.data() + y * stride;
        std::uint8_t* dst = out + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, row += bytes, dst += 4) {
            const std::uint32_t pixel = read_pixel(row, bytes, format.msb_first);
            dst[0] = red(pixel);
            dst[1] = green(pixel);
            dst[2] = blue(pixel);
            dst[3] = 255;
        }
    }
    return support::ok();
}

}  // namespace screenshot
