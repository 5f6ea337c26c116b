#pragma once
// Stops whose row the local store could not take when they happened (a full
// disk): held in memory and written as soon as the store takes them, so that
// neither a later pass nor a later run stops the session again at an earlier
// time.
#include "state/app_state.hpp"
#include "storage/local_store.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace timer {

// Keeps `row` until it can be stored, in place of an earlier row of the same
// session.
asio::awaitable<void> hold_unstored_stop(state::AppState& state, storage::PendingSession row);

// Writes every held row the store takes now and drops its running-session
// record; the rest stay held.
asio::awaitable<void> store_unstored_stops(state::AppState& state);

// The local ids of the sessions whose stop is held.
asio::awaitable<std::vector<std::string>> unstored_stop_ids(state::AppState& state);

}  // namespace timer
