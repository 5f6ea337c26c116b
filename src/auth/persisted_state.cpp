#include "auth/persisted_state.hpp"

#include <string_view>

#include "auth/records.hpp"
#include "auth/token_store.hpp"

namespace auth {

namespace {

constexpr std::string_view kService = "com.quorvel.desktop";
constexpr std::string_view kAccessToken = "access_token";
constexpr std::string_view kRefreshToken = "refresh_token";
constexpr std::string_view kProfile = "profile";

std::optional<std::string> load_token(std::string_view name) {
    auto token = token_store::platform::read(kService, name);
    if (!token) return std::nullopt;
    return std::move(token).value();
}

// A file exists only while its token is held, so a signed-out start finds none.
void save_token(std::string_view name, const std::optional<std::string>& token) {
    if (!token) {
        token_store::platform::remove(kService, name);
        return;
    }
    (void)token_store::platform::write(kService, name, *token);
}

}  // namespace

state::AuthState load_persisted() {
    state::AuthState state;
    state.access_token = load_token(kAccessToken);
    state.refresh_token = load_token(kRefreshToken);
    // Read apart from the tokens: a refused profile leaves the tokens loaded.
    if (auto profile = token_store::read_json<ProfileTriple>(kService, kProfile)) {
        std::tie(state.user, state.workspace, state.device_id) = std::move(profile).value();
    }
    return state;
}

void save_persisted(const state::AuthState& state) {
    save_token(kAccessToken, state.access_token);
    save_token(kRefreshToken, state.refresh_token);
    (void)token_store::write_json(kService, kProfile,
                                  to_ordered_json(ProfileTriple{state.user, state.workspace, state.device_id}));
}

}  // namespace auth
