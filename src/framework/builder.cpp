#include "framework/app_core.hpp"
#include "framework/gobject.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"
#include "framework/web_environment.hpp"
#include "framework/window.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace framework {
namespace {

using detail::AppCore;
using detail::SingleInstanceGuard;

// Exit code of a start that fails after the toolkit came up.
constexpr int kSetupFailedExitCode = 101;

std::string current_dir() {
    detail::GCharPtr dir(g_get_current_dir());
    return dir ? std::string(dir.get()) : std::string();
}

// Before any window exists: either this process is the one instance, or it
// hands its arguments to the running one and ends here.
void guard_single_instance(const std::shared_ptr<AppCore>& core, const std::vector<std::string>& args) {
    std::weak_ptr<AppCore> weak = core;
    auto callback = [weak, handler = core->second_instance](std::vector<std::string> args, std::string cwd) {
        if (auto app = weak.lock()) handler(app->handle(), std::move(args), std::move(cwd));
    };
    auto start = SingleInstanceGuard::start(core->config.identity.identifier, args, current_dir(),
                                            std::move(callback), core->guard);
    switch (start.outcome) {
        case SingleInstanceGuard::Outcome::Owner:
            return;
        case SingleInstanceGuard::Outcome::HandedOver:
            if (!start.detail.empty()) LOG_WARN(support::log::kCore, "single instance: {}", start.detail);
            detail::exit_process(0);
        case SingleInstanceGuard::Outcome::NoBus:
            LOG_WARN(support::log::kCore, "single instance guard unavailable, running without it: {}",
                     start.detail);
            return;
    }
}

gboolean run_setup(gpointer box) {
    auto core = static_cast<detail::CoreBox*>(box)->lock();
    if (!core || !core->setup_hook) return G_SOURCE_REMOVE;
    auto status = core->setup_hook(core->handle());
    if (!status) {
        std::fprintf(stderr, "%s\n", fmt::format("Failed to setup app: {}", status.error()).c_str());
        detail::exit_process(kSetupFailedExitCode);
    }
    LOG_TRACE(support::log::kCore, "set-up step done");
    return G_SOURCE_REMOVE;
}

// First thing the running loop does, ahead of page messages.
void schedule_setup(const std::shared_ptr<AppCore>& core) {
    g_idle_add_full(G_PRIORITY_HIGH, &run_setup, new detail::CoreBox(core), &detail::free_core_box);
}

}  // namespace

Builder::Builder() : core_(std::make_shared<AppCore>()) {}
Builder::~Builder() = default;

Builder& Builder::single_instance(SecondInstanceHandler handler) {
    core_->second_instance = handler ? std::move(handler)
                                     : SecondInstanceHandler([](const AppHandle&, std::vector<std::string>, std::string) {});
    return *this;
}

Builder& Builder::manage_any(std::type_index type, std::any state) {
    core_->states[type] = std::move(state);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    core_->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    core_->setup_hook = std::move(hook);
    return *this;
}

std::string Builder::run(Config config, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The desktop names the windows after their X11 class (WM_CLASS), which
    // GTK otherwise takes from the executable's name; the class is set as
    // each window is made, and the name has to be set before GTK starts.
    const std::string& product = config.identity.product_name;
    if (!product.empty()) g_set_prgname(detail::GCharPtr(g_ascii_strdown(product.c_str(), -1)).get());
    if (!gtk_init_check(&argc, &argv)) return "cannot initialise GTK: no display available";
    if (!product.empty()) gdk_set_program_class(product.c_str());

    core_->config = std::move(config);
    if (core_->second_instance) guard_single_instance(core_, args);

    core_->web = std::make_unique<detail::WebEnvironment>(core_);
    for (const WindowConfig& window : core_->config.windows)
        core_->add_window(detail::WindowEntry::create(core_, *core_->web, window, core_->config.window_icon));
    detail::start_trays(core_);

    schedule_setup(core_);
    gtk_main();
    detail::exit_process(0);
}

}  // namespace framework
