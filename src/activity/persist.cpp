#include "activity/persist.hpp"

#include "storage/local_store.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

#include <chrono>
#include <utility>

namespace activity {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json batch_payload(const Segment& segment) {
    // Whole seconds added to the start keep its fraction, so both times come
    // out with the same number of fraction digits.
    const auto ended_at = segment.started_at + std::chrono::seconds(segment.duration_secs);
    nlohmann::json item = nlohmann::json::object();
    item["app_bundle_id"] = text_or_null(segment.app_bundle_id);
    item["app_name"] = segment.app_name;
    item["duration_seconds"] = segment.duration_secs;
    item["ended_at"] = support::time::format_rfc3339(ended_at);
    item["is_browser"] = false;
    item["started_at"] = support::time::format_rfc3339(segment.started_at);
    item["url"] = nullptr;
    item["window_title"] = text_or_null(segment.window_title);
    return nlohmann::json::array({std::move(item)});
}

asio::awaitable<support::Status<std::string>> persist(Segment segment, state::AppState& state) {
    std::optional<std::string> session_id;
    {
        auto timer = co_await state.timer.lock();
        session_id = timer->session_id;
    }
    std::optional<std::string> user_id;
    {
        auto auth = co_await state.auth.lock();
        if (auth->user) user_id = auth->user->id;
    }
    storage::PendingActivityBatch batch;
    batch.local_id = support::ids::new_uuid_v4();
    batch.user_id = std::move(user_id);
    batch.session_id = std::move(session_id);
    for (auto& item : batch_payload(segment)) batch.payload.push_back(std::move(item));
    batch.created_at = support::time::now_rfc3339();
    auto written = state.store->insert_activity_batch(batch);
    if (!written) co_return support::err(written.error().text());
    co_return support::ok();
}

}  // namespace activity
