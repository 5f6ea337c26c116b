#pragma once
// The signed-in state: who uses the agent and with which credentials it
// talks to the workspace server. Kept across restarts in the token files.
#include <optional>
#include <string>

namespace auth {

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

    // Reads the token files; whatever cannot be read is none. Never fails.
    static AuthState load_persisted();
    // Writes the token files; failures are dropped. Call with the auth lock held.
    void save_persisted() const;
};

}  // namespace auth
