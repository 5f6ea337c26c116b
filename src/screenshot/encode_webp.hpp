#pragma once
#include "screenshot/captured_frame.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace screenshot {

// The lossless encoder's effort: libwebp's method (0 fast .. 6 small) and
// quality (for lossless, how hard each method tries).
struct WebpEffort {
    int method = 4;
    float quality = 75.0f;
};

// What the agent ships, chosen for size: every screenshot's bytes are
// uploaded and stored, while at one capture every few minutes the encode's
// time goes unnoticed as long as a 4K frame takes at most about 1.5 s of one
// core. Method 6 matches method 5 in size and is faster (5 tries with and
// without the colour cache); quality 90 takes a few percent off 75, while
// 100 at method 6 tries every transform and takes several times as long.
// See bench/encode_bench.
inline constexpr WebpEffort kShippedWebpEffort{6, 90.0f};

// The output buffer's first reservation.
inline constexpr std::size_t kWebpInitialCapacity = 256 * 1024;

// The frame as a lossless WebP file that decodes to exactly its pixels (the
// colour under fully transparent pixels included). The frame's pixel buffer
// is released as soon as the encoder has taken its own copy.
support::Result<std::vector<std::uint8_t>, std::string> encode_webp(CapturedFrame frame);

// The same with a chosen effort, for measurements. `rgba` must hold at least
// width * height * 4 bytes.
support::Result<std::vector<std::uint8_t>, std::string> encode_webp_lossless(std::span<const std::uint8_t> rgba,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              WebpEffort effort);

}  // namespace screenshot
