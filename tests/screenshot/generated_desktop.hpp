#pragma once
// Desktop-like frames made from a seed, for encoder tests and benchmarks
// beyond the few shared frames: a gradient or photo-like wallpaper,
// overlapping windows with title bars (terminals, editors, documents, file
// lists, image viewers) whose text is rows of anti-aliased glyphs, and a
// taskbar. Frames from 2000 pixels high are drawn at UI scale 2.
#include "screenshot/captured_frame.hpp"

#include <cstdint>

namespace screenshot_test {

// The same seed and size give the same pixels on every run; opaque RGBA.
screenshot::CapturedFrame generated_desktop(std::uint32_t width, std::uint32_t height, std::uint64_t seed);

}  // namespace screenshot_test
