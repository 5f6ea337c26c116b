#pragma once
// Writes a closed segment into the local store as one activity batch, which
// the upload loop ships unchanged.
#include "activity/segment.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace activity {

// The batch's payload: one object, keys in ascending order.
nlohmann::json batch_payload(const Segment& segment);

// Fails with the store's error text.
asio::awaitable<support::Status<std::string>> persist(Segment segment, state::AppState& state);

}  // namespace activity
