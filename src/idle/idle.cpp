/*
 * Watches how long the user has been idle while a timer session runs, and reports each idle
 * period. run_polling_loop ticks every kTickSeconds and hands the watcher a WatcherIo that
 * supplies idle time, the clock, event emission and the hook that composites the main window.
 * Crossing kIdleThresholdSeconds emits the threshold event once and records when idleness began;
 * activity afterwards emits the resumed event and posts the period to /idle-events. Stopping the
 * session drops any open period without a report.
 */
#include "idle/idle.hpp"

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "idle/platform_linux/idle_seconds.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace idle {
namespace {

using Json = framework::Json;

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The period's report; nlohmann::json keeps its keys sorted, as the server
// interface asks.
asio::awaitable<void> report_period(state::AppState& state, support::time::Nanos started, support::time::Nanos ended) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(ended - started).count();
    // Clamped, so a clock stepped backward reports 0 rather than a negative duration.
    const std::int64_t duration = whole < 0 ? 0 : whole;
    std::optional<std::string> session_id, device_id;
    {
        // Both values are read under their locks, which are released before the network call.
        auto timer = co_await state.timer.lock();
        auto auth = co_await state.auth.lock();
        session_id = timer->session_id;
        device_id = auth->device_id;
    }
    nlohmann::json body = {
        {"device_id", device_id ? nlohmann::json(*device_id) : nlohmann::json(nullptr)},
        {"duration_seconds", duration},
        {"ended_at", support::time::format_rfc3339(ended)},
        {"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr)},
        {"started_at", support::time::format_rfc3339(started)},
    };
    api::ApiClient client(state.api_url);
    auto posted = co_await auth::authed<nlohmann::json>(client, state.auth, api::Method::Post, "/idle-events", std::move(body));
    // A failed post is only logged; the period is not sent again.
    if (!posted) {
        LOG_WARN(support::log::kIdle, "idle event post failed: {}", posted.error().text());
        co_return;
    }
    LOG_DEBUG(support::log::kIdle, "idle event posted ({}s)", duration);
}

}  // namespace

Json to_json(const IdleEvent& event) {
    Json j;
    j["idle_seconds"] = event.idle_seconds;
    j["triggered_at"] = event.triggered_at;
    j["session_id"] = or_null(event.session_id);
    return j;
}

asio::awaitable<void> IdleWatcher::tick(state::AppState& state, const WatcherIo& io) {
    bool running = false;
    {
        auto timer = co_await state.timer.lock();
        running = timer->running;
    }
    if (!running) {
        // A session stopped while idle gets neither "idle:resumed" nor a report.
        idle_ = false;
        idle_start_.reset();
        co_return;
    }
    const std::uint64_t seconds = io.idle_seconds();
    // Every idle tick adds kTickSeconds to the session's idle total, not only the tick that
    // crosses the threshold.
    if (seconds >= kIdleThresholdSeconds) {
        {
            auto timer = co_await state.timer.lock();
            timer->idle_seconds_accumulated += static_cast<std::int64_t>(kTickSeconds);
        }
        // Already idle: the event was sent on an earlier tick.
        if (idle_) co_return;
        idle_ = true;
        const support::time::Nanos now = io.now();
        // The period starts when input stopped, not when it was noticed: 300 idle seconds seen at
        // time T give a start of T minus 300 s.
        idle_start_ = now - std::chrono::seconds(seconds);
        std::optional<std::string> session_id;
        {
            auto timer = co_await state.timer.lock();
            session_id = timer->session_id;
        }
        // Called before the event that shows the prompt is emitted, since the prompt's blur needs
        // the page composited.
        io.period_opening();
        io.emit(kThresholdEvent, to_json(IdleEvent{seconds, support::time::format_rfc3339(now), std::move(session_id)}));
        LOG_INFO(support::log::kIdle, "Idle detected after {}s", seconds);
        co_return;
    }
    if (!idle_) co_return;
    idle_ = false;
    io.emit(kResumedEvent, Json(nullptr));
    // exchange reads the start and clears it in one step; it is set whenever idle_ is true, as
    // both are set together.
    const support::time::Nanos started = *std::exchange(idle_start_, std::nullopt);
    co_await report_period(state, started, io.now());
}

asio::awaitable<void> run_polling_loop(framework::AppHandle app) {
    auto& state = app.state<state::AppState>();
    const WatcherIo io{
        &platform_linux::idle_seconds,
        [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
        [app](const std::string& event, Json payload) { app.emit(event, std::move(payload)); },
        // The idle prompt's backdrop blur needs the page composited.
        [app] {
            if (auto window = app.get_window("main")) window->composite_page();
        },
    };
    runtime::PeriodicTimer ticks(co_await asio::this_coro::executor, std::chrono::seconds(kTickSeconds));
    IdleWatcher watcher;
    for (;;) {
        // Each watcher tick finishes before the next wait begins, so ticks never overlap.
        co_await ticks.tick();
        co_await watcher.tick(state, io);
    }
}

}  // namespace idle
