#include "app/run.hpp"

#include "api/base_url.hpp"
#include "api/origin.hpp"
#include "app/dispatcher.hpp"
#include "app/second_instance.hpp"
#include "app/setup.hpp"
#include "auth/persisted_state.hpp"
#include "screenshot/retry_queue.hpp"
#include "state/app_state.hpp"
#include "config/app_config.hpp"
#include "framework/failure_dialog.hpp"
#include "support/log.hpp"
#include "support/log_setup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace app {
namespace {

constexpr int kStartupFailure = 101;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    framework::show_failure_dialog(message);
    std::exit(kStartupFailure);
}

void set_toolkit_environment() {
    // The agent reads X11 properties and the X11 idle time, so the toolkit runs
    // on X11 (XWayland on Wayland desktops), with one known theme.
    for (auto [name, value] : {std::pair{"GDK_BACKEND", "x11"}, std::pair{"GTK_THEME", "Adwaita"}}) {
        if (setenv(name, value, 1) != 0)
            fail(fmt::format("failed to set environment variable {}={}: {}", name, value, std::strerror(errno)));
    }
}

struct ContextJob {
    std::function<framework::Config()> build;
    std::optional<framework::Config> config;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->config = job->build();
    } catch (const std::exception&) {
        // Reported by the caller: an empty result means the build failed.
    }
    return nullptr;
}

// The configuration holds the whole embedded page; it is built on a thread
// with a generous stack of its own, joined at once.
framework::Config build_configuration(std::function<framework::Config()> build) {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    ContextJob job{std::move(build), std::nullopt};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "gen-app-context");
    pthread_join(thread, nullptr);
    if (!job.config) fail("failed to create the generated application context");
    return std::move(*job.config);
}

}  // namespace

void run(int argc, char** argv) { run(argc, argv, run::inner, invoke_handler); }

void run(int argc, char** argv, std::function<framework::Config()> configuration, framework::InvokeHandler router) {
    set_toolkit_environment();
    const auto log_dir = support::log::init_from_environment();
    LOG_INFO(support::log::kCore, "Pelvane desktop agent starting\u2026");
    LOG_INFO(support::log::kCore, "Log file directory: {}", log_dir.string());

    std::string api_url = api::base_url_from_environment();
    // Only the origin: a URL may carry a user name and password.
    if (api::is_unencrypted_remote(api_url))
        LOG_WARN(support::log::kCore, "Server URL {} is not encrypted", api::origin_of(api_url).value_or(api_url));
    auto store = storage::LocalStore::open();
    if (!store) fail(fmt::format("failed to initialise local store: {}", store.error().text()));
    // The mutexes cannot move, so the state is built in place.
    std::shared_ptr<state::AppState> state(new state::AppState{
        std::move(api_url),
        runtime::AsyncMutex<state::AuthState>(auth::load_persisted()),
        runtime::AsyncMutex<state::TimerState>(),
        std::move(store).value(),
        screenshot::new_retry_queue(),
        runtime::AsyncMutex<state::ScreenshotPolicy>(),
        runtime::AsyncMutex<std::vector<storage::PendingSession>>(),
    });

    framework::Builder builder;
    builder.single_instance(on_second_instance)
        .manage(state)
        .invoke_handler(std::move(router))
        .setup(setup);

    auto config = build_configuration(std::move(configuration));
    const std::string error = builder.run(std::move(config), argc, argv);
    fail(fmt::format("error while running Pelvane application: {}", error));
}

}  // namespace app
