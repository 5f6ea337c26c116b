#include "auth/authed.hpp"

namespace auth::detail {

asio::awaitable<std::optional<std::string>> stored_access_token(runtime::AsyncMutex<state::AuthState>& auth) {
    auto state = co_await auth.lock();
    co_return state->access_token;
}

}  // namespace auth::detail
