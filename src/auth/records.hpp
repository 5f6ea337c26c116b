#pragma once
// JSON forms of the account records. Reading goes through support::json's
// record reader (keys in any order, unknown keys skipped, missing, repeated
// and mistyped keys refused); writing gives every key in field order, with
// a field that is none as null.
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "state/auth_state.hpp"
#include "support/json_read.hpp"

// In the records' own namespace, where the record reader finds them by
// argument-dependent lookup.
namespace state {

void json_fields(support::json::Fields& f, UserProfile& user);
void json_fields(support::json::Fields& f, WorkspaceSummary& workspace);

}  // namespace state

namespace auth {

nlohmann::ordered_json to_ordered_json(const state::UserProfile& user);
nlohmann::ordered_json to_ordered_json(const state::WorkspaceSummary& workspace);
// The state as the page receives it: the five fields in order, tokens included.
nlohmann::ordered_json to_ordered_json(const state::AuthState& state);

// The content of the profile file: user, workspace and device id, as an
// array of exactly three elements, each null when none.
using ProfileTriple =
    std::tuple<std::optional<state::UserProfile>, std::optional<state::WorkspaceSummary>, std::optional<std::string>>;

nlohmann::ordered_json to_ordered_json(const ProfileTriple& profile);

}  // namespace auth
