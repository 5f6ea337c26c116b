#include "app/second_instance.hpp"

namespace app {

void on_second_instance(const framework::AppHandle& app, std::vector<std::string>, std::string) {
    auto window = app.get_window("main");
    if (!window) return;
    // Restore before showing, so a minimised window comes back in one step;
    // each request's failure is of no consequence to the next.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace app
