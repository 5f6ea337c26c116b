#pragma once
// Test images: the shared desktop frames (PNG, loaded with gdk-pixbuf) as
// captured frames, and small PNG files written for the decoder paths.
#include "screenshot/captured_frame.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace screenshot_test {

inline constexpr std::array<const char*, 4> kBenchFrames = {
    "desktop-1920x1080.png", "desktop-3840x2160.png", "dual-3840x1080.png", "wallpaper-1920x1080.png"};

// PELVANE_BENCH_FRAMES, else the folder found at configure time; none when
// neither exists.
std::optional<std::filesystem::path> bench_frames_dir();
// For a benchmark's main: its first argument, else bench_frames_dir(); none
// (after a line on stderr) when neither names a folder.
std::optional<std::filesystem::path> bench_frames_dir(int argc, char** argv);

// The PNG as opaque RGBA (the frames are RGB).
std::optional<screenshot::CapturedFrame> load_png_as_frame(const std::filesystem::path& path);

// Writes `frame` as a PNG file.
bool save_png(const screenshot::CapturedFrame& frame, const std::filesystem::path& path);

}  // namespace screenshot_test
