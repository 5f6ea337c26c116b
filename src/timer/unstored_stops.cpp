#include "timer/unstored_stops.hpp"

#include "support/log.hpp"
#include "timer/session_record.hpp"

#include <algorithm>
#include <utility>

namespace timer {

using support::log::kTimer;

asio::awaitable<void> hold_unstored_stop(state::AppState& state, storage::PendingSession row) {
    auto held = co_await state.unstored_stops.lock();
    std::erase_if(*held, [&](const storage::PendingSession& r) { return r.local_id == row.local_id; });
    held->push_back(std::move(row));
}

asio::awaitable<void> store_unstored_stops(state::AppState& state) {
    // Held across the writes, so that the upload loop's marking of a held row
    // lands either on the held copy or on the stored row, never in between.
    auto held = co_await state.unstored_stops.lock();
    for (auto it = held->begin(); it != held->end();) {
        if (!state.store->insert_session(*it)) {
            ++it;
            continue;
        }
        LOG_INFO(kTimer, "Stored the stop of session {} that the local store could not take before.", it->local_id);
        if (auto removed = remove_session_record(*state.store, it->local_id); !removed)
            LOG_WARN(kTimer, "Removing the stopped session's record failed: {}", removed.error().text());
        it = held->erase(it);
    }
}

asio::awaitable<std::vector<std::string>> unstored_stop_ids(state::AppState& state) {
    std::vector<std::string> ids;
    auto held = co_await state.unstored_stops.lock();
    for (const auto& row : *held) ids.push_back(row.local_id);
    co_return ids;
}

}  // namespace timer
