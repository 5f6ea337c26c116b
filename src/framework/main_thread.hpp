#pragma once
#include <functional>

namespace framework::detail {

// Runs `task` on the thread that runs the default main context (the GTK main
// thread), from any thread, always later and never in the caller's stack.
// A plain idle source is used rather than g_main_context_invoke: before the
// main loop runs, invoke would let the calling thread acquire the context and
// run GTK code on itself.
void post_to_main(std::function<void()> task);

}  // namespace framework::detail
