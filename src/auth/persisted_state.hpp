#pragma once
// The signed-in state as the token files keep it across restarts.
#include "state/auth_state.hpp"

namespace auth {

// Reads the token files; whatever cannot be read is none. Never fails.
state::AuthState load_persisted();
// Writes the token files; failures are dropped. Call with the auth lock held.
void save_persisted(const state::AuthState& state);

}  // namespace auth
