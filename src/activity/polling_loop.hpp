#pragma once
// The activity task: while a time session runs it samples the focused window
// every 5 seconds and writes one batch per closed segment.
#include "activity/segment.hpp"
#include "framework/framework.hpp"
#include "state/app_state.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace activity {

inline constexpr std::chrono::seconds kSamplePeriod{5};

// One tick's work against the open segment, apart from the timer that paces
// it. Failed writes are dropped: that batch is lost, the next ones are tried.
class ActivityPoller {
public:
    explicit ActivityPoller(state::AppState& state) : state_(state) {}

    asio::awaitable<void> tick();

    const std::optional<Segment>& open_segment() const { return open_; }

private:
    asio::awaitable<void> close_open_segment();

    state::AppState& state_;
    std::optional<Segment> open_;
};

// Never returns.
asio::awaitable<void> run_polling_loop(framework::AppHandle app);

}  // namespace activity
