#include "auth/records.hpp"

namespace state {

void json_fields(support::json::Fields& f, UserProfile& user) {
    f.name("UserProfile");
    f.required("id", user.id);
    f.required("email", user.email);
    f.required("full_name", user.full_name);
    f.optional("avatar_url", user.avatar_url);
    f.optional("timezone", user.timezone);
}

void json_fields(support::json::Fields& f, WorkspaceSummary& workspace) {
    f.name("WorkspaceSummary");
    f.required("id", workspace.id);
    f.required("name", workspace.name);
    f.required("slug", workspace.slug);
    f.required("role", workspace.role);
    f.optional("plan", workspace.plan);
}

}  // namespace state

namespace auth {

namespace {

using support::json::or_null;

template <class T>
nlohmann::ordered_json record_or_null(const std::optional<T>& record) {
    return record ? to_ordered_json(*record) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const state::UserProfile& user) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = user.id;
    j["email"] = user.email;
    j["full_name"] = user.full_name;
    j["avatar_url"] = or_null(user.avatar_url);
    j["timezone"] = or_null(user.timezone);
    return j;
}

nlohmann::ordered_json to_ordered_json(const state::WorkspaceSummary& workspace) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = workspace.id;
    j["name"] = workspace.name;
    j["slug"] = workspace.slug;
    j["role"] = workspace.role;
    j["plan"] = or_null(workspace.plan);
    return j;
}

nlohmann::ordered_json to_ordered_json(const state::AuthState& state) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["access_token"] = or_null(state.access_token);
    j["refresh_token"] = or_null(state.refresh_token);
    j["user"] = record_or_null(state.user);
    j["workspace"] = record_or_null(state.workspace);
    j["device_id"] = or_null(state.device_id);
    return j;
}

nlohmann::ordered_json to_ordered_json(const ProfileTriple& profile) {
    const auto& [user, workspace, device_id] = profile;
    return nlohmann::ordered_json::array({record_or_null(user), record_or_null(workspace), or_null(device_id)});
}

}  // namespace auth
