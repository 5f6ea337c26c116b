// Lossless WebP encode time and size against PNG (zlib level 6) for each of
// the shared desktop frames: libwebp methods 0 to 6 at its default quality,
// the fast corner (method 0, quality 0), and the setting the agent ships.
// One core; each figure is the best of three runs, since other processes on
// the machine only ever make a run slower.
//
//     build/dev/bench/encode_bench [frames folder]
#include "screenshot/encode_webp.hpp"
#include "tests/screenshot/frames.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::size_t png6_size(const screenshot::CapturedFrame& f, double& ms) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(f.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(f.width),
                                                 int(f.height), int(f.width * 4), nullptr, nullptr);
    // The frames are opaque: drop alpha so the PNG is RGB as the originals are.
    GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(f.width), int(f.height));
    gdk_pixbuf_composite_color(pixbuf, rgb, 0, 0, int(f.width), int(f.height), 0, 0, 1, 1, GDK_INTERP_NEAREST, 255, 0,
                               0, 1, 0, 0);
    gchar* buffer = nullptr;
    gsize size = 0;
    const auto t = Clock::now();
    gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, "compression", "6", nullptr);
    ms = ms_since(t);
    g_free(buffer);
    g_object_unref(rgb);
    g_object_unref(pixbuf);
    return size;
}

struct Setting {
    std::string label;
    screenshot::WebpEffort effort;
};

}  // namespace

int main(int argc, char** argv) {
    const auto dir = screenshot_test::bench_frames_dir(argc, argv);
    if (!dir) return 2;
    std::vector<Setting> settings;
    for (int m = 0; m <= 6; ++m) settings.push_back({"method " + std::to_string(m) + " q75", {m, 75.0f}});
    settings.push_back({"method 0 q0", {0, 0.0f}});
    settings.push_back({"method 1 q20", {1, 20.0f}});
    const auto shipped = screenshot::kShippedWebpEffort;
    settings.push_back({"shipped (method " + std::to_string(shipped.method) + " q" +
                            std::to_string(int(shipped.quality)) + ")",
                        shipped});

    std::printf("%-26s %-24s %10s %10s %8s\n", "frame", "setting", "ms", "bytes", "xPNG6");
    for (const char* name : screenshot_test::kBenchFrames) {
        auto frame = screenshot_test::load_png_as_frame(*dir / name);
        if (!frame) {
            std::fprintf(stderr, "cannot load %s\n", name);
            return 1;
        }
        double png_ms = 1e300, one = 0;
        std::size_t png = 0;
        for (int run = 0; run < kRuns; ++run) {
            png = png6_size(*frame, one);
            png_ms = std::min(png_ms, one);
        }
        std::printf("%-26s %-24s %10.1f %10zu %8.3f\n", name, "PNG zlib 6 (baseline)", png_ms, png, 1.0);
        for (const auto& s : settings) {
            double ms = 1e300;
            auto webp = screenshot::encode_webp_lossless(frame->rgba, frame->width, frame->height, s.effort);
            for (int run = 0; run < kRuns && webp; ++run) {
                const auto t = Clock::now();
                webp = screenshot::encode_webp_lossless(frame->rgba, frame->width, frame->height, s.effort);
                ms = std::min(ms, ms_since(t));
            }
            if (!webp) {
                std::printf("%-26s %-24s failed: %s\n", name, s.label.c_str(), webp.error().c_str());
                continue;
            }
            std::printf("%-26s %-24s %10.1f %10zu %8.3f\n", name, s.label.c_str(), ms, webp->size(),
                        double(webp->size()) / double(png));
            std::fflush(stdout);
        }
    }
    return 0;
}
