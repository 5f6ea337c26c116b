#pragma once

namespace app {

// Start-up on the main thread; hands over to the event loop and never
// returns while the program lives. Start-up failures end the process with 101.
[[noreturn]] void run(int argc, char** argv);

}  // namespace app
