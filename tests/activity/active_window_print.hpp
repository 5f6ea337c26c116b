#pragma once
// Readable failure messages for the probe's answers.
#include "activity/active_window.hpp"

#include <ostream>

namespace activity {

inline void PrintTo(const ActiveWindow& w, std::ostream* os) { *os << to_json(w).dump(-1, ' ', true); }

}  // namespace activity
