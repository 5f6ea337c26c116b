#include "activity/polling_loop.hpp"

#include "activity/persist.hpp"
#include "activity/platform_linux/current.hpp"
#include "runtime/runtime.hpp"

#include <asio/this_coro.hpp>

#include <utility>

namespace activity {
namespace {

bool same_window(const Segment& segment, const ActiveWindow& sample) {
    return segment.app_name == sample.app_name && segment.window_title == sample.window_title;
}

support::time::Nanos now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

asio::awaitable<void> ActivityPoller::close_open_segment() {
    if (!open_) co_return;
    auto closed = std::move(*open_);
    open_.reset();
    auto written = co_await persist(std::move(closed), state_);
    (void)written;
}

asio::awaitable<void> ActivityPoller::tick() {
    bool running = false;
    {
        auto timer = co_await state_.timer.lock();
        running = timer->running;
    }
    if (!running) {
        co_await close_open_segment();
        co_return;
    }
    auto sample = platform_linux::current();
    if (!sample) {
        co_await close_open_segment();
        co_return;
    }
    if (open_ && same_window(*open_, *sample)) {
        open_->duration_secs += kSamplePeriod.count();
        co_return;
    }
    co_await close_open_segment();
    open_ = Segment{std::move(sample->app_name), std::move(sample->window_title), std::move(sample->app_bundle_id),
                    static_cast<std::uint64_t>(kSamplePeriod.count()), now()};
}

asio::awaitable<void> run_polling_loop(framework::AppHandle app) {
    ActivityPoller poller(app.state<state::AppState>());
    runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kSamplePeriod);
    while (true) {
        co_await timer.tick();
        co_await poller.tick();
    }
}

}  // namespace activity
