// One X11 capture cycle, step by step, on an X server of its own painted
// with a shared desktop frame: the grabber (grab and RGBA conversion),
// encoding, digest and metadata, beside two floors measured in the same run,
// a bare MIT-SHM grab of the same area and a memcpy of the frame. Then the
// peak memory of a cycle over three 4K monitors.
//
//     build/dev/bench/capture_bench [frames folder]
#include "runtime/runtime.hpp"
#include "screenshot/capture_all.hpp"
#include "screenshot/capture_loop.hpp"
#include "screenshot/encode_webp.hpp"
#include "screenshot/metadata.hpp"
#include "screenshot/x11_grabber.hpp"
#include "support/xcb_handles.hpp"
#include "tests/screenshot/frames.hpp"
#include "tests/support/xvfb.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

double best_ms(const std::function<void()>& step) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto t = Clock::now();
        step();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    return best;
}

// Tiles the frame over the whole root window, as 32-bit BGRX.
void paint(const std::string& display, const screenshot::CapturedFrame& f, int width, int height) {
    int n = 0;
    support::xcb::Connection c(xcb_connect(display.c_str(), &n));
    xcb_screen_t* s = support::xcb::screen_of(c.get(), n);
    const xcb_gcontext_t gc = xcb_generate_id(c.get());
    xcb_create_gc(c.get(), gc, s->root, 0, nullptr);
    constexpr int kStrip = 16;
    std::vector<std::uint8_t> data(std::size_t(width) * kStrip * 4);
    for (int y0 = 0; y0 < height; y0 += kStrip) {
        for (int y = 0; y < kStrip; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = &f.rgba[((std::size_t((y0 + y) % f.height)) * f.width + x % f.width) * 4];
                std::uint8_t* q = &data[(std::size_t(y) * width + x) * 4];
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0;
            }
        xcb_put_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, width, kStrip, 0, std::int16_t(y0), 0, 24,
                      std::uint32_t(data.size()), data.data());
    }
    support::xcb::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

// The floor: one MIT-SHM GetImage into a segment attached beforehand.
double bare_shm_grab_ms(const std::string& display, int width, int height) {
    int n = 0;
    support::xcb::Connection c(xcb_connect(display.c_str(), &n));
    xcb_screen_t* s = support::xcb::screen_of(c.get(), n);
    const std::size_t size = std::size_t(width) * height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* mem = shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(c.get());
    free(xcb_request_check(c.get(), xcb_shm_attach_checked(c.get(), seg, std::uint32_t(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    const double ms = best_ms([&] {
        free(xcb_shm_get_image_reply(c.get(),
                                     xcb_shm_get_image(c.get(), s->root, 0, 0, std::uint16_t(width),
                                                       std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                     nullptr));
    });
    xcb_shm_detach(c.get(), seg);
    xcb_flush(c.get());
    shmdt(mem);
    return ms;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void cycle_breakdown(const screenshot::CapturedFrame& picture, int width, int height) {
    testing_support::Xvfb x(width, height, 24);
    setenv("DISPLAY", x.display().c_str(), 1);
    paint(x.display(), picture, width, height);
    auto grabber = screenshot::X11Grabber::connect().value();
    const auto monitors = grabber.monitors().value();
    screenshot::RgbaImage image;
    const double grab = best_ms([&] { image = grabber.capture(monitors.at(0)).value(); });
    const double bare = bare_shm_grab_ms(x.display(), width, height);
    std::vector<std::uint8_t> copy(image.rgba.size());
    const double copy_ms = best_ms([&] { std::memcpy(copy.data(), image.rgba.data(), copy.size()); });
    std::vector<std::uint8_t> webp;
    const double encode = best_ms([&] {
        webp = screenshot::encode_webp(screenshot::CapturedFrame{image.rgba, image.width, image.height, 0, 1}).value();
    });
    std::string digest;
    const double sha = best_ms([&] { digest = screenshot::sha256_hex(webp); });
    std::string json;
    const double meta = best_ms([&] {
        state::ScreenshotMetadata m;
        m.screenshot_id = "x";
        m.file_checksum = digest;
        json = screenshot::to_json_text(m);
    });
    const double cycle = grab + encode + sha + meta;
    std::printf("\n%dx%d, MIT-SHM %s\n", width, height, grabber.uses_shm() ? "yes" : "no");
    std::printf("  %-34s %9.2f ms  (%5.1f %% of the cycle)\n", "grab + RGBA conversion (grabber)", grab, 100 * grab / cycle);
    std::printf("  %-34s %9.2f ms  (%5.1f %%)\n", "encode (shipped setting)", encode, 100 * encode / cycle);
    std::printf("  %-34s %9.2f ms  (%5.1f %%)\n", "SHA-256 of the WebP file", sha, 100 * sha / cycle);
    std::printf("  %-34s %9.2f ms  (%5.1f %%)\n", "metadata JSON", meta, 100 * meta / cycle);
    std::printf("  %-34s %9.2f ms\n", "whole cycle (sum)", cycle);
    std::printf("  floor: bare xcb-shm grab          %9.2f ms  -> grabber at %.2fx the bare grab\n", bare, grab / bare);
    std::printf("  floor: memcpy of the frame        %9.2f ms\n", copy_ms);
}

void peak_memory(const screenshot::CapturedFrame& picture) {
    constexpr int kW = 3840, kH = 2160;
    testing_support::Xvfb x(3 * kW, kH, 24);
    setenv("DISPLAY", x.display().c_str(), 1);
    for (int i = 0; i < 3; ++i) {
        const std::string geometry = "3840/600x2160/340+" + std::to_string(i * kW) + "+0";
        x.run({"xrandr", "--setmonitor", "m" + std::to_string(i), geometry, i == 0 ? "screen" : "none"});
    }
    paint(x.display(), picture, 3 * kW, kH);
    const double raw_mib = 3.0 * kW * kH * 4 / (1024 * 1024);

    // One encode alone: the working set beyond its input frame.
    {
        screenshot::CapturedFrame frame{std::vector<std::uint8_t>(std::size_t(kW) * kH * 4), kW, kH, 0, 1};
        std::memcpy(frame.rgba.data(), picture.rgba.data(), std::min(frame.rgba.size(), picture.rgba.size()));
        reset_peak();
        const long start = status_kib("VmRSS:");
        auto webp = screenshot::encode_webp(std::move(frame));
        std::printf("\none 4K encode alone: peak growth %.1f MiB (its input frame of %.1f MiB released inside)\n",
                    (status_kib("VmHWM:") - start) / 1024.0, kW * kH * 4 / (1024.0 * 1024));
    }
    // The agent's own cycle, with nobody signed in: each frame is encoded,
    // its upload refused at once, and it waits in the retry queue.
    runtime::Runtime rt(1);
    state::AppState app_state;
    const screenshot::CycleIo io{
        []() -> asio::awaitable<screenshot::CaptureResult> { co_return screenshot::capture_all(); },
        [] { return std::optional<activity::ActiveWindow>{}; },
        [] { return std::uint64_t{0}; },
    };
    reset_peak();
    const long start = status_kib("VmRSS:");
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto done = co_await screenshot::capture_encode_and_dispatch(app_state, io);
            if (!done) std::fprintf(stderr, "cycle failed: %s\n", done.error().c_str());
        },
        asio::use_future)
        .get();
    const long peak = status_kib("VmHWM:"), after = status_kib("VmRSS:");
    std::printf("cycle over three 4K monitors: raw frames %.1f MiB, peak RSS growth %.1f MiB, after the cycle %+.1f MiB"
                " (the three encoded frames wait in the retry queue)\n",
                raw_mib, (peak - start) / 1024.0, (after - start) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto dir = screenshot_test::bench_frames_dir(argc, argv);
    if (!dir) return 2;
    auto hd = screenshot_test::load_png_as_frame(*dir / "desktop-1920x1080.png");
    auto uhd = screenshot_test::load_png_as_frame(*dir / "desktop-3840x2160.png");
    if (!hd || !uhd) return 1;
    cycle_breakdown(*hd, 1920, 1080);
    cycle_breakdown(*uhd, 3840, 2160);
    peak_memory(*uhd);
    return 0;
}
