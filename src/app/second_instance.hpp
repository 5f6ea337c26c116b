#pragma once
#include "framework/framework.hpp"

#include <string>
#include <vector>

namespace app {

// A second start hands over to this instance: its arguments are ignored and
// the window `main` comes back to the front.
void on_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace app
