#pragma once
#include "framework/framework.hpp"

#include <functional>

namespace app {

// Start-up on the main thread; hands over to the event loop and never
// returns while the program lives. Start-up failures end the process with 101.
[[noreturn]] void run(int argc, char** argv);

// The same with the configuration and the command router given: the
// program's own are run::inner and invoke_handler.
[[noreturn]] void run(int argc, char** argv, std::function<framework::Config()> configuration,
                      framework::InvokeHandler router);

}  // namespace app
