#pragma once
// The production page in a window of our web-view layer, with a stand-in for
// the core behind the real bridge that answers what the page asks for one of
// its states. Used by the page's engine tests and its benchmarks.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace page_test {

struct PageState {
    std::string state;  // login, tracker, running, idle (a sign-in is refused in every state)
    bool restart_banner = false;
    int settle_ms = 800;  // from the state's last answer to `shown`
};

// Runs the page in this state; once the state is on screen, calls `shown` on
// the main thread with the page's web view. Never returns.
[[noreturn]] void run_page(const PageState& state, std::function<void(WebKitWebView*)> shown);

// Writes one line for the parent and ends the process.
[[noreturn]] void finish(const std::string& line);

}  // namespace page_test
