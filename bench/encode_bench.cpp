// Lossless WebP size against PNG (zlib level 6), and encode time, for each
// candidate setting on the shared desktop frames and on generated
// desktop-like frames (several seeds, 1080p and 4K); * marks the setting the
// agent ships. The encoder runs on one thread (as in the agent, which encodes
// on the worker that runs the cycle), so a time is one core's. Each figure is
// taken over several runs: the smallest wall time, the median, and the
// smallest CPU time of the thread; other processes on the machine only ever
// make a run slower, so read the times beside the load printed with them.
//
//     build/release/bench/encode_bench [frames folder] [runs] [only frames whose name holds this]
#include "screenshot/encode_webp.hpp"
#include "tests/screenshot/frames.hpp"
#include "tests/screenshot/generated_desktop.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Timing {
    double min_ms = 0, median_ms = 0, cpu_ms = 0;
};

// Runs `work` `runs` times; `work` returns false when it failed.
bool timed(int runs, const std::function<bool()>& work, Timing& out) {
    std::vector<double> wall;
    double cpu = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto t = Clock::now();
        const double c = thread_cpu_ms();
        if (!work()) return false;
        cpu = std::min(cpu, thread_cpu_ms() - c);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(wall.begin(), wall.end());
    out = {wall.front(), wall[wall.size() / 2], cpu};
    return true;
}

std::size_t png6_size(const screenshot::CapturedFrame& f, int runs, Timing& timing) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(f.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(f.width),
                                                 int(f.height), int(f.width * 4), nullptr, nullptr);
    // The frames are opaque: drop alpha so the PNG is RGB as the originals are.
    GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, int(f.width), int(f.height));
    gdk_pixbuf_composite_color(pixbuf, rgb, 0, 0, int(f.width), int(f.height), 0, 0, 1, 1, GDK_INTERP_NEAREST, 255, 0,
                               0, 1, 0, 0);
    gsize size = 0;
    timed(runs, [&] {
        gchar* buffer = nullptr;
        const bool saved = gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, "compression", "6", nullptr);
        g_free(buffer);
        return saved;
    }, timing);
    g_object_unref(rgb);
    g_object_unref(pixbuf);
    return size;
}

struct Candidate {
    // Frames above `max_pixels` are left out: libwebp's exhaustive effort
    // takes many seconds a run there, far past any budget.
    explicit Candidate(screenshot::WebpEffort e, std::uint64_t max = ~std::uint64_t{0}) : effort(e), max_pixels(max) {}
    screenshot::WebpEffort effort;
    std::uint64_t max_pixels;
    std::vector<double> shared, generated;  // size against PNG-6, per frame
    double worst_4k_ms = 0;                 // the slowest 4K frame's median
};

std::string label(const Candidate& c) {
    return "method " + std::to_string(c.effort.method) + " q" + std::to_string(int(c.effort.quality));
}

bool shipped(const Candidate& c) {
    return c.effort.method == screenshot::kShippedWebpEffort.method &&
           c.effort.quality == screenshot::kShippedWebpEffort.quality;
}

double geometric_mean(const std::vector<double>& v) {
    double log_sum = 0;
    for (double x : v) log_sum += std::log(x);
    return v.empty() ? 0 : std::exp(log_sum / double(v.size()));
}

struct Frame {
    std::string name;
    bool generated;
    screenshot::CapturedFrame pixels;
};

}  // namespace

int main(int argc, char** argv) {
    const auto dir = screenshot_test::bench_frames_dir(argc, argv);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc > 3 ? argv[3] : "";  // frames whose name holds this, e.g. 3840x2160

    std::vector<Candidate> candidates;
    // libwebp's default (method 4), the fast end, and the methods that try
    // hardest, at its default quality and above; methods 2 and 3 give what
    // method 4 gives.
    for (const screenshot::WebpEffort e : {screenshot::WebpEffort{0, 75.0f}, {1, 75.0f}, {4, 75.0f}, {5, 75.0f},
                                           {6, 75.0f}, {5, 90.0f}, {6, 90.0f}, {5, 100.0f}})
        candidates.emplace_back(e);
    candidates.emplace_back(screenshot::WebpEffort{6, 100.0f}, 1920 * 1080);
    if (std::none_of(candidates.begin(), candidates.end(), shipped))
        candidates.emplace_back(screenshot::kShippedWebpEffort);

    std::vector<Frame> frames;
    for (const char* name : screenshot_test::kBenchFrames) {
        if (!dir) break;
        auto frame = screenshot_test::load_png_as_frame(*dir / name);
        if (!frame) {
            std::fprintf(stderr, "cannot load %s\n", name);
            return 1;
        }
        frames.push_back({name, false, std::move(*frame)});
    }
    for (const auto& [width, height] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}})
        for (const std::uint64_t seed : {1u, 2u, 3u})
            frames.push_back({"seed " + std::to_string(seed) + " " + std::to_string(width) + "x" + std::to_string(height),
                              true, screenshot_test::generated_desktop(width, height, seed)});

    std::printf("%d runs per figure, one thread; load average at start: %s\n", runs, load_average().c_str());
    std::printf("%-24s %-18s %10s %7s %9s %9s %9s\n", "frame", "setting", "bytes", "xPNG6", "min ms", "median", "cpu ms");
    for (const Frame& frame : frames) {
        if (frame.name.find(only) == std::string::npos) continue;
        const auto& f = frame.pixels;
        const std::uint64_t pixels = std::uint64_t{f.width} * f.height;
        Timing t;
        const std::size_t png = png6_size(f, runs, t);
        std::printf("%-24s %-18s %10zu %7.3f %9.1f %9.1f %9.1f\n", frame.name.c_str(), "  PNG zlib 6", png, 1.0,
                    t.min_ms, t.median_ms, t.cpu_ms);
        for (Candidate& c : candidates) {
            if (pixels > c.max_pixels) continue;
            std::size_t bytes = 0;
            std::string error;
            const bool ok = timed(runs, [&] {
                auto webp = screenshot::encode_webp_lossless(f.rgba, f.width, f.height, c.effort);
                if (!webp) error = webp.error();
                bytes = webp ? webp->size() : 0;
                return bool(webp);
            }, t);
            const std::string name = (shipped(c) ? "* " : "  ") + label(c);
            if (!ok) {
                std::printf("%-24s %-18s failed: %s\n", frame.name.c_str(), name.c_str(), error.c_str());
                return 1;
            }
            const double ratio = double(bytes) / double(png);
            (frame.generated ? c.generated : c.shared).push_back(ratio);
            if (f.width == 3840 && f.height == 2160) c.worst_4k_ms = std::max(c.worst_4k_ms, t.median_ms);
            std::printf("%-24s %-18s %10zu %7.3f %9.1f %9.1f %9.1f\n", frame.name.c_str(), name.c_str(), bytes, ratio,
                        t.min_ms, t.median_ms, t.cpu_ms);
            std::fflush(stdout);
        }
    }

    std::printf("\nload average at end: %s\n", load_average().c_str());
    std::printf("%-18s %16s %16s %16s\n", "setting", "shared xPNG6", "generated xPNG6", "slowest 4K ms");
    std::printf("%-18s %16s %16s %16s\n", "", "(geom. mean)", "(geom. mean)", "(its median)");
    std::size_t shared = 0, generated = 0;
    for (const Candidate& c : candidates) {
        shared = std::max(shared, c.shared.size());
        generated = std::max(generated, c.generated.size());
    }
    // A mean over fewer frames than the others had says so.
    auto mean = [](const std::vector<double>& v, std::size_t all) {
        char text[40];
        if (v.empty()) return std::string("-");
        if (v.size() == all)
            std::snprintf(text, sizeof text, "%.3f", geometric_mean(v));
        else
            std::snprintf(text, sizeof text, "%.3f (%zu of %zu)", geometric_mean(v), v.size(), all);
        return std::string(text);
    };
    for (const Candidate& c : candidates) {
        const std::string name = (shipped(c) ? "* " : "  ") + label(c);
        const std::string slowest = c.worst_4k_ms > 0 ? std::to_string(std::lround(c.worst_4k_ms)) : "-";
        std::printf("%-18s %16s %16s %16s\n", name.c_str(), mean(c.shared, shared).c_str(),
                    mean(c.generated, generated).c_str(), slowest.c_str());
    }
    return 0;
}
