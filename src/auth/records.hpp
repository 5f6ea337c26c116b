#pragma once
// JSON forms of the account records. Reading goes through support::json's
// record reader (keys in any order, unknown keys skipped, missing, repeated
// and mistyped keys refused); writing gives every key in field order, with
// a field that is none as null.
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "auth/state.hpp"
#include "support/json_read.hpp"

namespace auth {

void json_fields(support::json::Fields& f, UserProfile& user);
void json_fields(support::json::Fields& f, WorkspaceSummary& workspace);

nlohmann::ordered_json to_ordered_json(const UserProfile& user);
nlohmann::ordered_json to_ordered_json(const WorkspaceSummary& workspace);
// The state as the page receives it: the five fields in order, tokens included.
nlohmann::ordered_json to_ordered_json(const AuthState& state);

// The content of the profile file: user, workspace and device id, as an
// array of exactly three elements, each null when none.
using ProfileTriple =
    std::tuple<std::optional<UserProfile>, std::optional<WorkspaceSummary>, std::optional<std::string>>;

nlohmann::ordered_json to_ordered_json(const ProfileTriple& profile);

}  // namespace auth
