#pragma once
#include <nlohmann/json.hpp>

namespace activity {

// The page's question for the focused window: its JSON form, or null when no
// desktop back-end finds one. Blocking; never an error.
nlohmann::ordered_json cmd_get_active_app();

}  // namespace activity
