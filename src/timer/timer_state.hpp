#pragma once
#include "state/timer_state.hpp"

#include <nlohmann/json.hpp>

namespace timer {

// The page's form: the seven keys in field order, none as null.
nlohmann::ordered_json to_json(const state::TimerState& state);

}  // namespace timer
