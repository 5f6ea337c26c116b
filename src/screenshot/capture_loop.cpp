#include "screenshot/capture_loop.hpp"

#include "activity/platform_linux/current.hpp"
#include "idle/platform_linux/idle_seconds.hpp"
#include "runtime/runtime.hpp"
#include "screenshot/capture_delay.hpp"
#include "screenshot/capture_frames.hpp"
#include "screenshot/encode_webp.hpp"
#include "screenshot/frame_memory.hpp"
#include "screenshot/metadata.hpp"
#include "screenshot/retry_queue.hpp"
#include "screenshot/upload.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <utility>

namespace screenshot {
namespace {

constexpr std::uint64_t kIdleSecondsForIdle = 60;

struct ReleaseMemoryAtEnd {
    ~ReleaseMemoryAtEnd() { release_free_memory(); }
};

// The session values of a cycle, read once after the capture.
struct SessionValues {
    std::string user_id;
    std::optional<std::string> device_id, session_id, project_id, task_id;
};

asio::awaitable<SessionValues> read_session_values(state::AppState& state) {
    SessionValues v;
    auto timer = co_await state.timer.lock();
    auto auth = co_await state.auth.lock();
    v.user_id = auth->user ? auth->user->id : std::string();
    v.device_id = auth->device_id;
    v.session_id = timer->session_id;
    v.project_id = timer->project_id;
    v.task_id = timer->task_id;
    co_return v;
}

}  // namespace

CycleIo desktop_cycle_io() {
    return CycleIo{&capture_frames, &activity::platform_linux::current, &idle::platform_linux::idle_seconds};
}

asio::awaitable<support::Status<std::string>> capture_encode_and_dispatch(state::AppState& state, const CycleIo& io) {
    const ReleaseMemoryAtEnd release;
    auto captured = co_await io.capture();
    if (!captured) co_return support::err(std::move(captured).error());
    const SessionValues values = co_await read_session_values(state);
    const auto window = io.active_window();
    const std::uint64_t idle_seconds = io.idle_seconds();

    for (CapturedFrame& frame : *captured) {
        state::EncodedFrame encoded;
        auto& m = encoded.metadata;
        m.monitor_index = frame.monitor_index;
        m.monitor_count = frame.monitor_count;
        m.image_width = frame.width;
        m.image_height = frame.height;
        // The frame's pixels go as soon as they are encoded.
        auto webp = encode_webp(std::move(frame));
        if (!webp) co_return support::err(std::move(webp).error());
        encoded.webp = std::move(*webp);

        m.screenshot_id = support::ids::new_uuid_v4();
        const auto now = std::chrono::system_clock::now();
        m.captured_at = support::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
        m.timezone = local_utc_offset(now);
        m.user_id = values.user_id;
        m.session_id = values.session_id;
        m.project_id = values.project_id;
        m.task_id = values.task_id;
        m.device_id = values.device_id;
        if (window) {
            m.active_app_name = window->app_name;
            m.active_window_title = window->window_title;
        }
        m.is_idle = idle_seconds >= kIdleSecondsForIdle;
        m.idle_duration_seconds = idle_seconds;
        m.file_size_bytes = encoded.webp.size();
        m.file_checksum = sha256_hex(encoded.webp);

        auto uploaded = co_await try_upload(state, encoded);
        if (!uploaded) co_await push_to_retry_queue(state.retry_queue, std::move(encoded));
    }
    co_return support::ok();
}

asio::awaitable<support::Status<std::string>> capture_encode_and_dispatch(framework::AppHandle app) {
    const CycleIo io = desktop_cycle_io();
    auto done = co_await capture_encode_and_dispatch(app.state<state::AppState>(), io);
    co_return done;
}

asio::awaitable<void> CaptureLoop::turn(state::AppState& state, const LoopIo& io) {
    bool running = false, signed_in = false;
    std::optional<std::string> session_key;
    {
        auto timer = co_await state.timer.lock();
        auto auth = co_await state.auth.lock();
        running = timer->running;
        signed_in = auth->access_token.has_value();
        session_key = timer->session_id ? timer->session_id : timer->local_id;
    }
    if (!signed_in || !running) {
        last_session_key_.reset();
        co_await io.sleep(std::chrono::seconds(15));
        co_return;
    }
    state::ScreenshotPolicy policy;
    {
        auto current = co_await state.screenshot_policy.lock();
        policy = *current;
    }
    if (!policy.enabled) {
        co_await io.sleep(std::chrono::seconds(60));
        co_return;
    }
    const bool first_for_session = session_key != last_session_key_;
    const std::uint64_t delay =
        capture_delay_seconds(first_for_session, policy.interval_min, policy.interval_max, io.generator());
    co_await io.sleep(capture_sleep(delay));
    {
        auto timer = co_await state.timer.lock();
        running = timer->running;
    }
    if (!running) {
        last_session_key_.reset();
        co_return;
    }
    LOG_INFO(support::log::kScreenshot, "Capture cycle starting (first_for_session={}, slept {}s)", first_for_session,
             delay);
    auto cycle = co_await io.cycle();
    if (!cycle) {
        LOG_WARN(support::log::kScreenshot, "screenshot capture failed: {}", cycle.error());
        co_return;
    }
    if (first_for_session) last_session_key_ = std::move(session_key);
}

asio::awaitable<void> run_capture_loop(framework::AppHandle app) {
    LOG_INFO(support::log::kScreenshot, "Screenshot capture loop started");
    const LoopIo io{
        [](std::chrono::seconds d) { return runtime::sleep_for(d); },
        [app] { return capture_encode_and_dispatch(app); },
        &thread_generator,
    };
    CaptureLoop loop;
    for (;;) {
        auto& state = app.state<state::AppState>();
        co_await loop.turn(state, io);
    }
}

}  // namespace screenshot
