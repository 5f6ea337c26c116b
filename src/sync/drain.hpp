#pragma once
// The two halves of an upload pass: every pending session row, then every
// pending activity batch, each in a request of its own.
#include <asio/awaitable.hpp>

#include <cstdint>

#include "api/client.hpp"
#include "state/app_state.hpp"

namespace sync_ {

// Ships every pending session row; returns how many the server accepted.
// A stopped session the server knows goes as its stop, any other as a
// one-session sync.
asio::awaitable<std::uint64_t> drain_sessions(state::AppState& state, api::ApiClient& client);

// Ships every pending activity batch with the device id of this pass;
// returns how many the server accepted.
asio::awaitable<std::uint64_t> drain_activity(state::AppState& state, api::ApiClient& client);

}  // namespace sync_
