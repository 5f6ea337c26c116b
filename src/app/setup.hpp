#pragma once
#include "framework/framework.hpp"

#include <string>

namespace app {

// Runs once on the main thread when the event loop is ready and the window
// `main` exists; an error ends the process.
support::Status<std::string> setup(const framework::AppHandle& app);

}  // namespace app
