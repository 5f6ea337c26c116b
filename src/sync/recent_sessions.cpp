/*
 * Fetches one user's time sessions between two dates. `recent_sessions_path` builds the query, and
 * `cmd_recent_sessions` sends it as an authenticated GET through a client of its own. It hands
 * back the result as it comes, JSON list or API error. Only the state's API URL and auth are read;
 * nothing in the state is changed.
 */
#include "sync/recent_sessions.hpp"

#include <fmt/format.h>

#include <utility>

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "support/text.hpp"

namespace sync_ {

std::string recent_sessions_path(std::string_view user_id, std::string_view from, std::string_view to) {
    using support::encode_query_component;
    // `per_page` is fixed at 200, and no further page is asked for here.
    return fmt::format("/time-sessions?user_id={}&from={}&to={}&per_page=200", encode_query_component(user_id),
                       encode_query_component(from), encode_query_component(to));
}

asio::awaitable<support::Result<nlohmann::ordered_json, api::ApiError>> cmd_recent_sessions(state::AppState& state,
                                                                                            std::string user_id,
                                                                                            std::string from,
                                                                                            std::string to) {
    api::ApiClient client(state.api_url);
    auto sessions = co_await auth::authed<nlohmann::ordered_json>(client, state.auth, api::Method::Get,
                                                                   recent_sessions_path(user_id, from, to));
    co_return sessions;
}

}  // namespace sync_
