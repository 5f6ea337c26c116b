/*
 * Compresses text into a Brotli stream at the encoder's default quality and window, returns only
 * the bytes written, and throws std::runtime_error when the encoder fails.
 */
#pragma once
// Test pages are stored the way the program embeds them: Brotli-compressed.
#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace framework_test {

inline std::vector<std::uint8_t> brotli_compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    // A zero bound gets a 64-byte buffer instead; size is then reset to the capacity the encoder
    // may fill.
    std::vector<std::uint8_t> out(size == 0 ? 64 : size);
    size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

}  // namespace framework_test
