#pragma once
// The signed-in state: who uses the agent and with which credentials it
// talks to the workspace server. Kept across restarts in the token files,
// which the account module owns.
#include <optional>
#include <string>

namespace state {

struct UserProfile {
    std::string id;
    std::string email;
    std::string full_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> timezone;

    bool operator==(const UserProfile&) const = default;
};

struct WorkspaceSummary {
    std::string id;
    std::string name;
    std::string slug;
    std::string role;
    std::optional<std::string> plan;

    bool operator==(const WorkspaceSummary&) const = default;
};

struct AuthState {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<UserProfile> user;
    std::optional<WorkspaceSummary> workspace;
    std::optional<std::string> device_id;

    bool operator==(const AuthState&) const = default;
};

}  // namespace state
