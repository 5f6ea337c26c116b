#include "sync/workspace.hpp"

#include <cstdint>
#include <utility>

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "support/log.hpp"

namespace sync_ {

namespace {

using support::log::kSync;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kDefaultIntervalMin = 300;
constexpr std::uint64_t kDefaultIntervalMax = 900;
// Shorter intervals would have the capture loop grab the screen all the time.
constexpr std::uint64_t kShortestIntervalMin = 10;

// A member of an object; none when missing or when `object` is no object.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Only a number written as a non-negative integer that fits 64 bits counts:
// the reader keeps 60.0 and 6e1 as floating-point and -30 as signed.
std::optional<std::uint64_t> whole_seconds(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

asio::awaitable<void> store_policy(state::AppState& state, const state::ScreenshotPolicy& policy) {
    auto current = co_await state.screenshot_policy.lock();
    *current = policy;
    LOG_INFO(kSync, "screenshot policy hydrated: enabled={} interval={}..{}s", policy.enabled, policy.interval_min,
             policy.interval_max);
}

}  // namespace

std::optional<state::ScreenshotPolicy> screenshot_policy_from(const Json& data) {
    const Json* given = member(data, "screenshot_policy");
    if (given == nullptr) return std::nullopt;
    state::ScreenshotPolicy policy;
    const Json* enabled = member(*given, "enabled");
    policy.enabled = enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>() : true;
    const auto min = whole_seconds(member(*given, "interval_min"));
    policy.interval_min = min ? std::max(*min, kShortestIntervalMin) : kDefaultIntervalMin;
    const auto max = whole_seconds(member(*given, "interval_max"));
    policy.interval_max = std::max(max.value_or(kDefaultIntervalMax), policy.interval_min);
    return policy;
}

asio::awaitable<support::Result<Json, api::ApiError>> cmd_sync_workspace(state::AppState& state) {
    api::ApiClient client(state.api_url);
    auto data = co_await auth::authed<Json>(client, state.auth, api::Method::Get, "/desktop/sync");
    if (!data) co_return support::err(std::move(data).error());
    if (const auto policy = screenshot_policy_from(*data)) {
        co_await store_policy(state, *policy);
    }
    co_return std::move(data);
}

}  // namespace sync_
