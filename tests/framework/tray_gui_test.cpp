// Tray icons as a desktop host sees them. A fake StatusNotifierWatcher (a
// process of its own) stands in for the host on the private session bus; the
// application runs in a child process (see child_process.hpp) and reports
// what its handlers saw on its standard output; and every D-Bus call of the
// test runs in a further child, "a probe", because a process that has used
// GDBus cannot fork children that use it again.
#include "framework/framework.hpp"
#include "framework/tray_library.hpp"
#include "framework/tray_testing.hpp"
#include "tests/framework/child_process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

using framework::AppHandle;
using framework::Json;
using framework::MenuEntry;
using framework::TrayIconEvent;
using framework_test::ChildProcess;
using framework_test::report_line;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Status = support::Status<std::string>;

// The icon folder under XDG_RUNTIME_DIR is named by this identifier. The item id is the identifier
// with its dots and dash turned into underscores, plus the tray id, as the tests below check.
constexpr const char* kIdentifier = "com.quorvel.tray-test";
constexpr int kIconSize = 512;

// ---------------------------------------------------------------- the app

// Each pixel tells where it is, so a flipped or shifted image shows.
std::vector<std::uint8_t> make_tray_icon() {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(kIconSize * kIconSize * 4);
    for (int y = 0; y < kIconSize; ++y)
        for (int x = 0; x < kIconSize; ++x)
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y / 2), 200, 255});
    return pixels;
}

framework::Config make_config(const std::vector<std::uint8_t>& icon) {
    framework::Config config;
    config.identity = {"Pelvane", "0.1.0", kIdentifier};
    framework::TrayConfig tray;
    // The span points into icon, so icon must outlive the run; each scenario keeps it in a local
    // that lasts until run_app exits.
    tray.icon = {std::span<const std::uint8_t>(icon), kIconSize, kIconSize};
    tray.tooltip = "Pelvane";
    config.tray = tray;
    return config;
}

MenuEntry item(std::string id, std::string text, bool enabled = true) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.enabled = enabled;
    return entry;
}

MenuEntry separator() {
    MenuEntry entry;
    entry.separator = true;
    return entry;
}

framework::Menu menu_of(std::vector<MenuEntry> entries) {
    auto menu = framework::make_menu(std::move(entries));
    if (!menu) {
        // A child has no gtest to fail, so a bad menu is reported on standard output and the child
        // exits with code 124, which a test that waits for exit 0 sees as a failure.
        report_line("BAD MENU " + menu.error());
        _exit(124);
    }
    return *menu;
}

framework::Menu main_menu() {
    return menu_of({item("show", "Open Pelvane"), separator(), item("quit", "Quit Pelvane")});
}

std::string describe(const TrayIconEvent& event) {
    // These tables are indexed by each enum's integer value, so the names must stay in the
    // enumerators' order.
    static const char* kinds[] = {"Click", "DoubleClick", "Enter", "Move", "Leave"};
    static const char* buttons[] = {"Left", "Right", "Middle"};
    static const char* states[] = {"Up", "Down"};
    return std::string(kinds[static_cast<int>(event.kind)]) + " " + buttons[static_cast<int>(event.button)] + " " +
           states[static_cast<int>(event.state)];
}

// Handlers report main=1 when they run on the thread that started the scenario, so the tests can
// check which thread delivered each event.
std::string on_main(std::thread::id main_thread) { return std::this_thread::get_id() == main_thread ? "1" : "0"; }

[[noreturn]] void run_app(framework::Builder& builder, framework::Config config) {
    std::string name = "pelvane";
    char* argv[] = {name.data(), nullptr};
    // The scenarios never expect run to return, so its reason is reported and the child exits with
    // 120.
    std::string reason = builder.run(std::move(config), 1, argv);
    report_line("RUN RETURNED " + reason);
    _exit(120);
}

// Reports the results of build_tray for a new id and for the configured one.
void report_builds(const AppHandle& app) {
    // "extra" is a new id and should build; "main" is the configured tray, so building it again
    // must fail with the "taken" error the tests look for.
    for (const char* id : {"extra", "main"}) {
        auto built = app.build_tray(id, "Extra", menu_of({item("extra-item", "Extra item")}));
        report_line(std::string("BUILD ") + id + " " + (built ? "ok" : "err " + built.error()));
    }
    report_line(std::string("FOUND extra=") + (app.tray_by_id("extra") ? "1" : "0"));
}

// This runs from the main loop's idle queue after setup has returned, so "ALIVE" shows that the
// loop is running. _exit skips normal shutdown, so standard output is flushed first.
gboolean report_alive_and_exit(gpointer) {
    report_line("ALIVE");
    std::fflush(nullptr);
    _exit(0);
}

// The configured icon gets the menu; choosing "show" replaces the menu from
// another thread; every menu and icon event is reported.
[[noreturn]] void menu_scenario() {
    auto icon = make_tray_icon();
    auto main_thread = std::this_thread::get_id();
    framework::Builder builder;
    // The thread id is captured by value because the handlers outlive this setup call.
    builder.setup([main_thread](const AppHandle& app) -> Status {
        auto tray = app.tray_by_id("main");
        report_line(std::string("SETUP tray=") + (tray ? "1" : "0"));
        // With no tray, setup still succeeds, so the app keeps running.
        if (!tray) return support::ok();
        auto set = tray->set_menu(main_menu());
        if (!set) return support::err(set.error());
        app.on_menu_event([main_thread, tray](const AppHandle&, const std::string& id) {
            report_line("MENU " + id + " main=" + on_main(main_thread));
            if (id != "show") return;
            // A detached thread replaces the menu off the main thread. The disabled state and the
            // underscore in "Later_1" are checked later from the host's side.
            std::thread([tray] {
                auto replaced = tray->set_menu(menu_of({item("later", "Later_1", false)}));
                report_line(std::string("REPLACED ") + (replaced ? "ok" : replaced.error()));
            }).detach();
        });
        tray->on_tray_icon_event([main_thread](framework::TrayHandle& source, const TrayIconEvent& event) {
            report_line("ICON " + describe(event) + " tray=" + source.id() + " main=" + on_main(main_thread));
        });
        return support::ok();
    });
    run_app(builder, make_config(icon));
}

// Started with no host on the bus.
[[noreturn]] void waiting_scenario() {
    auto icon = make_tray_icon();
    framework::Builder builder;
    builder.setup([](const AppHandle& app) -> Status {
        report_line(std::string("SETUP tray=") + (app.tray_by_id("main") ? "1" : "0"));
        report_builds(app);
        // READY is printed last, so once the test sees it, the SETUP, BUILD and FOUND lines are
        // all in the output.
        report_line("READY");
        return support::ok();
    });
    run_app(builder, make_config(icon));
}

// Started with the library hidden.
[[noreturn]] void no_library_scenario() {
    auto icon = make_tray_icon();
    framework::Builder builder;
    builder.setup([](const AppHandle& app) -> Status {
        report_line(std::string("SETUP tray=") + (app.tray_by_id("main") ? "1" : "0"));
        report_builds(app);
        // The app ends itself through the main loop after setup, so the test can wait for exit
        // code 0 instead of killing the child.
        g_idle_add(&report_alive_and_exit, nullptr);
        return support::ok();
    });
    run_app(builder, make_config(icon));
}

// ---------------------------------------------------------------- probes

struct Item {
    std::string service, path;
};

// Returns the reply, which the caller must unref, or null with error_text set; the 10 s timeout
// keeps a silent peer from hanging the probe.
GVariant* call(GDBusConnection* bus, const Item& target, const char* interface, const char* method,
               GVariant* args, std::string& error_text) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, target.service.c_str(), target.path.c_str(), interface, method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        error_text = error->message;
        g_error_free(error);
    }
    return reply;
}

Json to_json(GVariant* value) {
    // Object paths come back as plain strings, so the Menu property can be used as a path. Other
    // types fall back to GVariant's printed text.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
    gchar* text = g_variant_print(value, FALSE);
    Json printed = text;
    g_free(text);
    return printed;
}

Json item_properties(GDBusConnection* bus, const Item& item) {
    std::string error;
    GVariant* reply = call(bus, item, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), error);
    // A failed call becomes {"error": text}, which the tests print when an expected property is
    // missing.
    if (!reply) return {{"error", error}};
    Json properties = Json::object();
    GVariantIter* iter = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous key and value on each step, so the loop needs no
    // unref of its own.
    g_variant_get(reply, "(a{sv})", &iter);
    while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) properties[key] = to_json(value);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return properties;
}

// The top level of the menu: id, type, label and enabled of each entry,
// with the protocol's defaults filled in.
Json menu_layout(GDBusConnection* bus, const Item& menu) {
    std::string error;
    // Parent 0 is the root, depth -1 asks for every level, and an empty property list asks for all
    // properties.
    GVariant* reply = call(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    if (!reply) return {{"error", error}};
    Json entries = Json::array();
    // The reply is (revision, layout), and a layout is (id, properties, children) with each child
    // boxed in a variant. So the root's children are child 2 of child 1, and each one needs
    // g_variant_get_variant.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        // Properties that the menu leaves out keep the protocol's defaults set here; keys other
        // than these five are ignored.
        Json entry = {{"id", id}, {"type", "standard"}, {"label", ""}, {"enabled", true}, {"visible", true}};
        GVariantIter iter;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, props);
        while (g_variant_iter_loop(&iter, "{&sv}", &key, &value))
            if (entry.contains(key)) entry[key] = to_json(value);
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

Json click_menu_entry(GDBusConnection* bus, const Item& menu, int id) {
    std::string error;
    // Sends a "clicked" event for entry id, with an int32 0 as its data and timestamp 0.
    GVariant* reply = call(bus, menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (reply) g_variant_unref(reply);
    return reply ? Json("sent") : Json{{"error", error}};
}

// The reply does not matter: the library has no "Activate", so hosts get an error.
Json ask_item(GDBusConnection* bus, const Item& item, const char* method) {
    std::string error;
    GVariant* reply = call(bus, item, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0), error);
    if (reply) g_variant_unref(reply);
    return reply ? Json("answered") : Json{{"error", error}};
}

Json png_facts(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), &error);
    // A load failure becomes {"error": ...}, so the comparisons below fail and print the message.
    if (!png) {
        Json failed = {{"error", error ? error->message : "unreadable"}};
        if (error) g_error_free(error);
        return failed;
    }
    const guchar* data = gdk_pixbuf_read_pixels(png);
    int stride = gdk_pixbuf_get_rowstride(png);
    int channels = gdk_pixbuf_get_n_channels(png);
    auto pixel = [&](int x, int y) {
        Json rgba = Json::array();
        for (int c = 0; c < channels; ++c) rgba.push_back(data[y * stride + x * channels + c]);
        return rgba;
    };
    Json facts = {{"width", gdk_pixbuf_get_width(png)},
                  {"height", gdk_pixbuf_get_height(png)},
                  {"channels", channels},
                  {"samples", {pixel(0, 0), pixel(511, 0), pixel(0, 511), pixel(300, 100)}}};
    g_object_unref(png);
    return facts;
}

using ProbeBody = std::function<Json(GDBusConnection*)>;

// Runs `body` in a fresh child with its own bus connection.
Json probe(const std::filesystem::path& dir, const ProbeBody& body) {
    ChildProcess child(dir, "probe", [&] {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Exit code 125 marks a child that could not reach the session bus.
        if (!bus) _exit(125);
        report_line("PROBE " + body(bus).dump());
        std::fflush(nullptr);
        _exit(0);
    });
    auto code = child.wait_exit();
    auto line = framework_test::line_after(child.out(), "PROBE ");
    // A nonzero exit or a missing PROBE line gives an object that names the child's state, which
    // the test prints on failure.
    if (code != 0 || !line) return {{"probe failed", child.describe()}};
    return Json::parse(*line, nullptr, false);
}

// ---------------------------------------------------------------- fixture

class TrayGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
        std::filesystem::create_directory(runtime_dir);
        // XDG_RUNTIME_DIR points here, and the XDG base directory rules require that folder to be
        // private to the user, with mode 0700.
        chmod(runtime_dir.c_str(), 0700);
    }

    std::unique_ptr<ChildProcess> start_watcher(const std::string& name = "watcher") {
        auto watcher = std::make_unique<ChildProcess>(home.path(), name, [] {
            // A failed exec ends the child with 123.
            execl(QUORVEL_FAKE_WATCHER, QUORVEL_FAKE_WATCHER, static_cast<char*>(nullptr));
            _exit(123);
        });
        // Waiting for READY means the watcher has finished starting before the test starts
        // anything else.
        EXPECT_TRUE(watcher->wait_for_output("READY\n")) << watcher->describe();
        return watcher;
    }

    // The items the watcher has seen registered, in order.
    static std::vector<Item> items_of(const ChildProcess& watcher) {
        std::vector<Item> items;
        std::istringstream lines(watcher.out());
        std::string word;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            Item item;
            // Only lines of the form "ITEM <service> <path>" count; other watcher output is
            // skipped.
            if (fields >> word >> item.service >> item.path && word == "ITEM") items.push_back(item);
        }
        return items;
    }

    static std::vector<Item> wait_for_items(const ChildProcess& watcher, std::size_t count) {
        std::vector<Item> items;
        // All output is reread on each try, so items holds the latest list even when the count is
        // never reached; the caller's size check then reports it.
        framework_test::eventually([&] { return (items = items_of(watcher)).size() >= count; });
        return items;
    }

    TempDir home;
    // Members initialise in declaration order, so runtime_dir must stay after home and before
    // runtime, which reads it.
    std::filesystem::path runtime_dir = home.path() / "runtime";
    ScopedEnv env_home{"HOME", home.path().c_str()};
    // Every XDG folder points into the temporary home, so the app and its probes write there and
    // not into the real home.
    ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").c_str()};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
    ScopedEnv cache{"XDG_CACHE_HOME", (home.path() / "cache").c_str()};
    ScopedEnv state{"XDG_STATE_HOME", (home.path() / "state").c_str()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.c_str()};
    // Forces X11, so the DISPLAY that xvfb-run provides is the one used.
    ScopedEnv backend{"GDK_BACKEND", "x11"};
    ScopedEnv no_accessibility_bus{"NO_AT_BRIDGE", "1"};
    // Cleared for every test; the missing-library test sets it for each case in turn.
    ScopedEnv no_hook{framework::detail::kTrayLibraryVariable, nullptr};
};

// What a host would show of a layout: type, label and enabled of each
// visible entry, in order.
Json visible_shape(const Json& layout) {
    if (!layout.is_array()) return layout;
    Json shape = Json::array();
    for (const Json& entry : layout) {
        // Entries whose visible is not true are left out, as a host would leave them out.
        if (entry["visible"] != true) continue;
        if (entry["type"] == "separator")
            shape.push_back("separator");
        else
            shape.push_back(Json::array({entry["label"], entry["enabled"]}));
    }
    return shape;
}

int id_of_label(const Json& layout, const std::string& label) {
    for (const Json& entry : layout)
        if (entry["label"] == label) return entry["id"].get<int>();
    return -1;
}

// A menu released too early or twice shows only as a GLib complaint.
void expect_no_toolkit_complaints(const ChildProcess& app) {
    std::string err = app.err();
    // GLib labels its critical and warning messages with these words on standard error.
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

// ---------------------------------------------------------------- tests

TEST_F(TrayGuiTest, HostSeesTheConfiguredIconAndItsMenuAndClicksReachTheApp) {
    auto watcher = start_watcher();
    ChildProcess app(home.path(), "app", [] { menu_scenario(); });
    // SETUP tray=1 means the configured tray existed during setup. The item may register with the
    // watcher later, so wait_for_items polls for it.
    ASSERT_TRUE(app.wait_for_output("SETUP tray=1\n")) << app.describe();

    auto items = wait_for_items(*watcher, 1);
    ASSERT_EQ(items.size(), 1u) << watcher->describe() << app.describe();
    const Item item = items.front();

    Json properties = probe(home.path(), [&](GDBusConnection* bus) { return item_properties(bus, item); });
    ASSERT_TRUE(properties.contains("Menu")) << properties.dump(2);
    EXPECT_EQ(properties["Title"], "Pelvane");
    EXPECT_EQ(properties["IconAccessibleDesc"], "Pelvane");
    EXPECT_EQ(properties["Status"], "Active");
    // The identifier's dots and dash become underscores, followed by the tray id.
    EXPECT_EQ(properties["Id"], "com_quorvel_tray_test_main");
    EXPECT_TRUE(item.path.ends_with("/com_quorvel_tray_test_main")) << item.path;

    // The image: a PNG of the configured pixels in a private folder, named
    // by its path and with no icon theme path.
    auto folder = runtime_dir / kIdentifier;
    EXPECT_EQ(properties.value("IconThemePath", ""), "") << properties.dump(2);
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // Only the owner may enter the icon folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::filesystem::path png = properties["IconName"].get<std::string>();
    EXPECT_EQ(png.parent_path(), folder) << png;
    EXPECT_EQ(png.extension(), ".png") << png;
    Json facts = probe(home.path(), [&](GDBusConnection*) { return png_facts(png.string()); });
    EXPECT_EQ(facts["width"], kIconSize) << facts.dump();
    EXPECT_EQ(facts["height"], kIconSize) << facts.dump();
    // Red is x/2 and green y/2, so (511,0) gives 255,0 and (300,100) gives 150,50.
    EXPECT_EQ(facts["samples"], (Json{{0, 0, 200, 255}, {255, 0, 200, 255}, {0, 255, 200, 255}, {150, 50, 200, 255}}))
        << facts.dump();

    // The menu that set_menu gave it.
    Item menu{item.service, properties["Menu"].get<std::string>()};
    const Json expected_menu =
        Json::array({Json::array({"Open Pelvane", true}), "separator", Json::array({"Quit Pelvane", true})});
    Json layout;
    // The layout is polled, because the menu may be exported after the item has registered.
    EXPECT_TRUE(framework_test::eventually([&] {
        layout = probe(home.path(), [&](GDBusConnection* bus) { return menu_layout(bus, menu); });
        return visible_shape(layout) == expected_menu;
    })) << layout.dump(2);

    int show = id_of_label(layout, "Open Pelvane");
    Json sent = probe(home.path(), [&](GDBusConnection* bus) { return click_menu_entry(bus, menu, show); });
    EXPECT_EQ(sent, "sent") << sent.dump();
    // The menu event is delivered on the main thread even though the click arrived over D-Bus.
    ASSERT_TRUE(app.wait_for_output("MENU show main=1\n")) << app.describe();

    // Replaced from another thread; the disabled item stays greyed out and
    // the underscore in its text literal.
    ASSERT_TRUE(app.wait_for_output("REPLACED ok\n")) << app.describe();
    // Hosts read "__" as one literal underscore.
    const Json replaced_menu = Json::array({Json::array({"Later__1", false})});
    EXPECT_TRUE(framework_test::eventually([&] {
        layout = probe(home.path(), [&](GDBusConnection* bus) { return menu_layout(bus, menu); });
        return visible_shape(layout) == replaced_menu;
    })) << layout.dump(2);

    // The host's click requests arrive as icon events.
    probe(home.path(), [&](GDBusConnection* bus) { return ask_item(bus, item, "SecondaryActivate"); });
    // The host's SecondaryActivate arrives as a middle click.
    EXPECT_TRUE(app.wait_for_output("ICON Click Middle Up tray=main main=1\n")) << app.describe();
    probe(home.path(), [&](GDBusConnection* bus) { return ask_item(bus, item, "Activate"); });
    EXPECT_TRUE(app.wait_for_output("ICON Click Left Up tray=main main=1\n")) << app.describe();
    // The host's activation requests must not choose any menu entry, so the disabled "later" entry
    // is never reported.
    EXPECT_EQ(app.out().find("MENU later"), std::string::npos) << "no item was chosen by the clicks\n"
                                                               << app.describe();
    expect_no_toolkit_complaints(app);
}

TEST_F(TrayGuiTest, WithoutAHostTheIconsExistAndAppearWhenOneStarts) {
    // The app starts before any watcher exists, so its icons have to wait for a host to appear.
    ChildProcess app(home.path(), "app", [] { waiting_scenario(); });
    ASSERT_TRUE(app.wait_for_output("READY\n")) << app.describe();
    std::string out = app.out();
    EXPECT_NE(out.find("SETUP tray=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BUILD extra ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BUILD main err the tray id \"main\" is taken\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FOUND extra=1\n"), std::string::npos) << out;

    auto watcher = start_watcher();
    // Both icons register once the watcher starts, in no fixed order, so they are told apart by
    // the end of their paths.
    auto items = wait_for_items(*watcher, 2);
    ASSERT_EQ(items.size(), 2u) << watcher->describe() << app.describe();
    const Item* configured = nullptr;
    const Item* extra = nullptr;
    for (const Item& item : items) {
        if (item.path.ends_with("/com_quorvel_tray_test_main")) configured = &item;
        if (item.path.ends_with("/com_quorvel_tray_test_extra")) extra = &item;
    }
    ASSERT_NE(configured, nullptr) << watcher->describe();
    ASSERT_NE(extra, nullptr) << watcher->describe();

    // Given no menu yet, the configured icon offers nothing to choose.
    Json configured_properties =
        probe(home.path(), [&](GDBusConnection* bus) { return item_properties(bus, *configured); });
    // With no Menu property, the path is "", the layout call fails, and visible_shape passes the
    // error object through, so the comparison with an empty array fails.
    Item placeholder{configured->service, configured_properties.value("Menu", "")};
    Json placeholder_layout = probe(home.path(), [&](GDBusConnection* bus) { return menu_layout(bus, placeholder); });
    EXPECT_EQ(visible_shape(placeholder_layout), Json::array()) << placeholder_layout.dump(2);

    // Built with a tooltip and a menu but no image of its own.
    Json properties = probe(home.path(), [&](GDBusConnection* bus) { return item_properties(bus, *extra); });
    EXPECT_EQ(properties["Title"], "Extra") << properties.dump(2);
    // An icon with no image of its own reports an empty IconName.
    EXPECT_EQ(properties["IconName"], "") << properties.dump(2);
    Item menu{extra->service, properties.value("Menu", "")};
    Json layout;
    EXPECT_TRUE(framework_test::eventually([&] {
        layout = probe(home.path(), [&](GDBusConnection* bus) { return menu_layout(bus, menu); });
        return visible_shape(layout) == Json::array({Json::array({"Extra item", true})});
    })) << layout.dump(2);
    expect_no_toolkit_complaints(app);
}

TEST_F(TrayGuiTest, WithoutAUsableLibraryThereIsNoTrayAndTheAppRunsOn) {
    struct Case {
        const char* name;
        const char* library;
        const char* reason;
    };
    // For a missing library only the prefix up to the colon is compared; a library that loads but
    // lacks app_indicator_new is named in the reason.
    const Case cases[] = {
        {"missing", "libquorvel-no-such-indicator.so.1", "libquorvel-no-such-indicator.so.1: "},
        {"unsuitable", "libgio-2.0.so.0", "libgio-2.0.so.0: has no app_indicator_new"},
    };
    for (const Case& c : cases) {
        // Set before the child starts, so the child sees it.
        ScopedEnv hook(framework::detail::kTrayLibraryVariable, c.library);
        ChildProcess app(home.path(), c.name, [] { no_library_scenario(); });
        // no_library_scenario exits 0 from its idle callback, so exit code 0 shows the main loop
        // ran even without a tray.
        auto code = app.wait_exit();
        ASSERT_EQ(code, 0) << c.name << "\n" << app.describe();
        std::string out = app.out();
        EXPECT_NE(out.find("SETUP tray=0\n"), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find(std::string("BUILD extra err no tray is available: ") + c.reason), std::string::npos)
            << c.name << "\n" << out;
        EXPECT_NE(out.find("FOUND extra=0\n"), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find("ALIVE\n"), std::string::npos) << c.name << "\n" << out;
        // Only a debug line, and the log shows no debug lines by default.
        EXPECT_EQ(app.err().find("tray"), std::string::npos) << c.name << "\n" << app.err();
    }
}

}  // namespace
