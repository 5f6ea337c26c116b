// Putting up the tray image at start-up, for the 512 x 512 tray icon: the
// first start (encode the PNG and write it) against a start that finds the
// file of an unchanged image.
#include "config/icon.hpp"
#include "framework/tray_icon_file.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

const std::vector<std::uint8_t>& tray_pixels() {
    static const auto pixels = config::draw_clock_icon(512);
    return pixels;
}

std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_FirstStartEncodesAndWrites(benchmark::State& state) {
    const auto folder = fresh_folder();
    const framework::RgbaImage image{tray_pixels(), 512, 512};
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        state.ResumeTiming();
        auto file = framework::detail::write_tray_icon(folder, "tray", image);
        if (!file) state.SkipWithError(file.error().c_str());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FirstStartEncodesAndWrites)->Unit(benchmark::kMillisecond);

void BM_LaterStartFindsTheFile(benchmark::State& state) {
    const auto folder = fresh_folder();
    const framework::RgbaImage image{tray_pixels(), 512, 512};
    (void)framework::detail::write_tray_icon(folder, "tray", image);
    for (auto _ : state) {
        auto file = framework::detail::write_tray_icon(folder, "tray", image);
        if (!file) state.SkipWithError(file.error().c_str());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LaterStartFindsTheFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
