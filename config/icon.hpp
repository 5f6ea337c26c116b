#pragma once
// The agent's clock glyph, drawn at any size: a white square with a teal ring
// and two round-capped hands meeting at the centre.
#include <cstdint>
#include <vector>

namespace config {

// size × size pixels, 8-bit RGBA, rows top to bottom, every pixel opaque.
std::vector<std::uint8_t> draw_clock_icon(int size);

}  // namespace config
