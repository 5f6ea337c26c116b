#include "sync/drain.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/authed.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace sync_ {

namespace {

using support::log::kSync;

// nlohmann::json objects list their keys in ascending order, as request
// bodies must; a field that is none goes out as null.
template <class T>
nlohmann::json or_null(const std::optional<T>& field) {
    return support::json::or_null<nlohmann::json>(field);
}

nlohmann::json stop_body(const storage::PendingSession& row) {
    return {{"duration_seconds", or_null(row.duration_seconds)},
            {"idle_seconds", row.idle_seconds},
            {"stopped_at", or_null(row.stopped_at)}};
}

nlohmann::json session_sync_body(const storage::PendingSession& row) {
    nlohmann::json session = {{"duration_seconds", or_null(row.duration_seconds)},
                              {"id", row.local_id},
                              {"is_billable", true},
                              {"project_id", or_null(row.project_id)},
                              {"started_at", row.started_at},
                              {"stopped_at", or_null(row.stopped_at)},
                              {"task_id", or_null(row.task_id)}};
    return {{"sessions", nlohmann::json::array({std::move(session)})}};
}

nlohmann::json activity_body(storage::PendingActivityBatch& row, const std::optional<std::string>& device_id) {
    nlohmann::json usage = nlohmann::json::array();
    for (auto& item : row.payload) usage.push_back(std::move(item));
    return {{"activity_logs", nlohmann::json::array()},
            {"app_usage", std::move(usage)},
            {"device_id", or_null(device_id)},
            {"session_id", or_null(row.session_id)}};
}

// The server's id names one path segment, whatever it holds.
std::string stop_path(const std::string& server_id) {
    return "/time-sessions/" + support::encode_path_segment(server_id) + "/stop";
}

asio::awaitable<std::optional<std::string>> copy_device_id(state::AppState& state) {
    auto auth = co_await state.auth.lock();
    co_return auth->device_id;
}

// The id a shipped row is marked with: a row sent as a whole session has none
// of the server's and records its own.
std::string synced_id(const storage::PendingSession& row) { return row.server_id.value_or(row.local_id); }

// Sends one stopped session: its stop when the server knows it, else the whole session.
asio::awaitable<bool> ship_session(state::AppState& state, api::ApiClient& client, const storage::PendingSession& row) {
    std::string path;
    nlohmann::json body;
    if (row.server_id) {
        LOG_INFO(kSync, "drain: retrying stop for live session {}", *row.server_id);
        path = stop_path(*row.server_id);
        body = stop_body(row);
    } else {
        path = "/time-sessions/sync";
        body = session_sync_body(row);
    }
    auto sent = co_await auth::authed<nlohmann::json>(client, state.auth, api::Method::Post, std::move(path), std::move(body));
    if (!sent) LOG_WARN(kSync, "session sync failed for {}: {}", row.local_id, sent.error().text());
    co_return static_cast<bool>(sent);
}

asio::awaitable<std::vector<storage::PendingSession>> unsent_unstored_stops(state::AppState& state) {
    std::vector<storage::PendingSession> rows;
    auto held = co_await state.unstored_stops.lock();
    for (const auto& row : *held)
        if (!row.synced_at) rows.push_back(row);
    co_return rows;
}

// Under the held rows' lock: a row stored meanwhile is marked in the store.
asio::awaitable<void> mark_unstored_stop_taken(state::AppState& state, const storage::PendingSession& row) {
    auto held = co_await state.unstored_stops.lock();
    const auto it = std::find_if(held->begin(), held->end(),
                                 [&](const storage::PendingSession& r) { return r.local_id == row.local_id; });
    if (it == held->end()) {
        (void)state.store->mark_session_synced(row.local_id, synced_id(row));
        co_return;
    }
    it->synced_at = support::time::now_rfc3339();
    it->server_id = synced_id(row);
}

}  // namespace

asio::awaitable<std::uint64_t> drain_sessions(state::AppState& state, api::ApiClient& client) {
    // A store that cannot be read ships nothing this time; the next pass tries again.
    auto pending = state.store->pending_sessions();
    std::vector<storage::PendingSession> rows = pending ? std::move(pending).value() : std::vector<storage::PendingSession>{};
    std::uint64_t shipped = 0;
    for (const storage::PendingSession& row : rows) {
        const bool sent = co_await ship_session(state, client, row);
        if (!sent) continue;
        // A marking that fails leaves the row pending: the server gets it
        // again next pass, which is safer than losing it.
        (void)state.store->mark_session_synced(row.local_id, synced_id(row));
        ++shipped;
    }
    // Stops that the store could not take go out from memory, so that a disk
    // that stays full keeps them from the server no longer than it must.
    const std::vector<storage::PendingSession> unstored = co_await unsent_unstored_stops(state);
    for (const storage::PendingSession& row : unstored) {
        const bool sent = co_await ship_session(state, client, row);
        if (!sent) continue;
        co_await mark_unstored_stop_taken(state, row);
        ++shipped;
    }
    co_return shipped;
}

asio::awaitable<std::uint64_t> drain_activity(state::AppState& state, api::ApiClient& client) {
    auto pending = state.store->pending_activity_batches();
    std::vector<storage::PendingActivityBatch> rows =
        pending ? std::move(pending).value() : std::vector<storage::PendingActivityBatch>{};
    const std::optional<std::string> device_id = co_await copy_device_id(state);
    std::uint64_t shipped = 0;
    for (storage::PendingActivityBatch& row : rows) {
        nlohmann::json body = activity_body(row, device_id);
        auto sent = co_await auth::authed<nlohmann::json>(client, state.auth, api::Method::Post, "/activity/batch",
                                                           std::move(body));
        if (!sent) {
            LOG_WARN(kSync, "activity batch sync failed: {}", sent.error().text());
            continue;
        }
        (void)state.store->mark_activity_batch_synced(row.local_id);
        ++shipped;
    }
    co_return shipped;
}

}  // namespace sync_
