/*
 * Tests the application handle and its helpers: shared state reached through copies, lazy runtime
 * creation under concurrency, and the resource folder found beside the executable. It also covers
 * URL opening errors, the bus name and object path derived from the identifier, and `Builder::run`
 * without a display. Handles are built directly over a fresh `AppCore`, and environment changes
 * are scoped to each test.
 */
#include "framework/app_core.hpp"
#include "framework/framework.hpp"
#include "framework/single_instance.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using framework::AppHandle;
using framework::detail::AppCore;
using testing_support::ScopedEnv;
using testing_support::TempDir;

struct Counter {
    int value = 0;
};

TEST(AppHandleState, EveryHandleReachesTheSameRegisteredInstance) {
    auto core = std::make_shared<AppCore>();
    // State is kept in `states`, keyed by `typeid` and holding a `std::any` that wraps a
    // `shared_ptr` to the instance.
    core->states[typeid(Counter)] = std::any(std::make_shared<Counter>(Counter{41}));
    AppHandle first(core);
    AppHandle copy = first;

    // A copied handle shares the same core, so changing the value through `copy` is seen through
    // `first`, and both return the same address.
    copy.state<Counter>().value += 1;
    EXPECT_EQ(first.state<Counter>().value, 42);
    EXPECT_EQ(&first.state<Counter>(), &copy.state<Counter>());
}

TEST(AppHandleState, UnregisteredTypeThrowsInsteadOfHandingOutGarbage) {
    auto core = std::make_shared<AppCore>();
    core->states[typeid(Counter)] = std::any(std::make_shared<Counter>());
    AppHandle app(core);
    // Asking for a type that was never registered throws `std::bad_any_cast` from the failed cast
    // instead of returning a reference.
    EXPECT_THROW(app.state<std::string>(), std::bad_any_cast);
}

TEST(AppHandleRuntime, CreatedOnceEvenWhenFirstAskedFromManyThreads) {
    auto core = std::make_shared<AppCore>();
    AppHandle app(core);
    std::vector<runtime::Runtime*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads make the first call to `runtime()` at the same moment; every returned address
    // must be the same, so only one runtime is created.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &app.runtime(); });
    for (auto& thread : threads) thread.join();
    for (auto* runtime : seen) EXPECT_EQ(runtime, seen.front());
    EXPECT_GE(seen.front()->worker_count(), 1u);
}

TEST(AppHandleResourceDir, IsTheResourcesFolderBesideTheExecutableWhenItExists) {
    AppHandle app(std::make_shared<AppCore>());
    // `/proc/self/exe` links to the running test binary on Linux, so the folder is expected next
    // to it.
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources";
    // The folder is removed first, so the first check sees it absent.
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(app.resource_dir().has_value());

    std::filesystem::create_directory(dir);
    auto found = app.resource_dir();
    // The folder is removed again before the assertions, so a failure still leaves no folder for
    // later runs.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, dir);
}

TEST(AppHandleOpenUrl, ReportsTheLauncherErrorText) {
    TempDir home;
    ScopedEnv env_home("HOME", home.path().c_str());
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").c_str());
    // The XDG variables point at empty folders, so no handler can be registered for the unknown
    // scheme and `open_url` must fail with a non-empty message.
    ScopedEnv dirs("XDG_DATA_DIRS", (home.path() / "nothing").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    AppHandle app(std::make_shared<AppCore>());
    auto status = app.open_url("quorvel-no-such-scheme://x");
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.error().empty());
}

TEST(SingleInstanceNames, FollowTheIdentifierAndAreValidOnTheBus) {
    struct Case {
        std::string identifier, bus_name, object_path;
    };
    // The second case shows the mapping: a hyphen in the identifier becomes an underscore,
    // ".SingleInstance" is appended to the bus name, and dots become slashes in the object path.
    const std::vector<Case> cases = {
        {"com.quorvel.desktop", "com.quorvel.desktop.SingleInstance", "/com/quorvel/desktop/SingleInstance"},
        {"com.example.my-app", "com.example.my_app.SingleInstance", "/com/example/my_app/SingleInstance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        auto name = framework::detail::single_instance_bus_name(c.identifier);
        auto path = framework::detail::single_instance_object_path(c.identifier);
        EXPECT_EQ(name, c.bus_name);
        EXPECT_EQ(path, c.object_path);
        // The bus name must be a valid well-known name, not a unique one (unique names start with
        // ':').
        EXPECT_TRUE(g_dbus_is_name(name.c_str()) && !g_dbus_is_unique_name(name.c_str()));
        EXPECT_TRUE(g_variant_is_object_path(path.c_str()));
    }
}

TEST(BuilderRun, WithoutADisplayReturnsTheReason) {
    TempDir home;
    // A null value clears the variable for the scope, so no X11 or Wayland display can be found.
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv backend("GDK_BACKEND", nullptr);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", home.path().c_str());
    ScopedEnv env_home("HOME", home.path().c_str());

    framework::Config config;
    config.identity.identifier = "com.quorvel.framework-test";
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    config.windows.push_back(window);
    bool setup_ran = false;
    framework::Builder builder;
    builder.setup([&](const AppHandle&) -> support::Status<std::string> {
        setup_ran = true;
        return support::ok();
    });
    // `argv` needs writable `char` arrays ending in a null pointer, as a `main` would receive.
    char name[] = "framework_tests";
    char* argv[] = {name, nullptr};
    // `run` returns the failure reason as text; it must be non-empty, and `setup` must not run
    // when there is no display.
    std::string reason = builder.run(std::move(config), 1, argv);
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(setup_ran);
}

}  // namespace
