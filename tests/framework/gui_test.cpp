// Real applications on a real display: each scenario runs in a child process
// (see child_process.hpp) and reports what it saw on its standard output.
#include "framework/framework.hpp"
#include "runtime/runtime.hpp"
#include "tests/framework/brotli_compress.hpp"
#include "tests/framework/child_process.hpp"
#include "tests/framework/loopback_listener.hpp"
#include "tests/support/temp_dir.hpp"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <regex>
#include <thread>

namespace {

using framework::AppHandle;
using framework::Json;
using framework_test::ChildProcess;
using framework_test::report_line;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Status = support::Status<std::string>;

// ---------------------------------------------------------------- the page

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><title>pelvane-test-index</title>
<link rel="stylesheet" href="/assets/app.css">
<script type="module" crossorigin src="/assets/app.js"></script>
</head><body><p id="probe">ü—€</p></body></html>
)";

// Its colour rgb(1, 2, 3) is what both pages read back from the body, showing the stylesheet was
// served and applied; the hostile test also expects a fetch of it to return this exact text.
constexpr const char* kAppCss = "body { color: rgb(1, 2, 3); }\n";

// Runs every check the page can make and hands the outcomes to cmd_report.
constexpr const char* kAppJs = R"JS(
const P = window.__PELVANE__;
async function capture(call) {
  try { return { ok: await call() }; } catch (e) { return { err: e, type: typeof e }; }
}
const raw = (message) =>
  window.webkit.messageHandlers.pelvane.postMessage(message).then((text) => JSON.parse(text));

const mode = await P.invoke("cmd_mode");
if (mode === "ready") {
  await P.invoke("cmd_ready");
} else {
  const out = { mode };
  out.echo = await capture(() => P.invoke("cmd_echo", { a: 1, s: "ü", list: [1, "two", null] }));
  out.echo_noargs = await capture(() => P.invoke("cmd_echo"));
  out.async = await capture(() => P.invoke("cmd_async"));
  out.fail = await capture(() => P.invoke("cmd_fail"));
  out.unknown = await capture(() => P.invoke("cmd_nope"));
  out.dropped = await capture(() => P.invoke("cmd_drop"));
  out.bad_args = await capture(() => P.invoke("cmd_echo", [1]));
  out.state = await capture(() => P.invoke("cmd_state"));
  out.raw_close = await raw({ op: "window.close" });
  out.raw_path = await raw(JSON.stringify({ op: "path.resolve", path: "/etc/passwd" }));

  if (mode === "events") {
    const got = [];
    let second_called;
    const second_seen = new Promise((resolve) => (second_called = resolve));
    const first = await P.listen("test:ping", (e) => got.push(["first", e]));
    const second = await P.listen("test:ping", (e) => { got.push(["second", e]); second_called(); });
    out.distinct_ids = first !== second;
    out.unlisten = await capture(() => P.unlisten("test:ping", first));
    await P.invoke("cmd_emit");
    await second_seen;
    out.events = got;
  } else {
    out.listen = await capture(() => P.listen("test:ping", () => {}));
    out.unlisten = await capture(() => P.unlisten("test:ping", 1));
  }

  out.text = document.getElementById("probe").textContent;
  out.charset = document.characterSet;
  out.color = getComputedStyle(document.body).color;
  out.fallback = await capture(async () => (await (await fetch("/no/such/page")).text()).includes("pelvane-test-index"));
  try { window.__PELVANE__ = null; } catch (e) { /* read-only, as it should be */ }
  out.bridge_kept = window.__PELVANE__ !== null;

  // A page elsewhere would be outside our scheme; it must never replace ours.
  window.location.href = "about:blank";
  await new Promise((resolve) => setTimeout(resolve, 500));
  out.location = window.location.href;
  await P.invoke("cmd_report", out);
}
)JS";

// Owns the compressed files the configuration points into.
struct Page {
    // The defaults give the bridge page; the hostile scenario passes kHostileJs as the script and
    // keeps the same index and stylesheet.
    Page(std::string_view index = kIndexHtml, std::string_view script = kAppJs) {
        add("/index.html", index);
        add("/assets/app.js", script);
        add("/assets/app.css", kAppCss);
    }
    void add(const std::string& path, std::string_view text) {
        // std::list never moves an element once added, so each span stored in files keeps pointing
        // at its compressed bytes as later files are appended; the config copies only these spans,
        // so the Page must outlive the application run.
        files[path] = std::span<const std::uint8_t>(storage.emplace_back(framework_test::brotli_compress(text)));
    }
    std::list<std::vector<std::uint8_t>> storage;
    framework::PageFiles files;
};

// A 32 x 32 opaque teal square.
std::vector<std::uint8_t> make_icon() {
    std::vector<std::uint8_t> pixels;
    // Four bytes per pixel over 32 × 32 pixels, 4096 bytes in all, matching the 32 by 32 size
    // given in the config.
    for (int i = 0; i < 32 * 32; ++i) pixels.insert(pixels.end(), {15, 118, 110, 255});
    return pixels;
}

struct Counter {
    // The value cmd_state resolves with; expect_common_page_outcomes checks for 42.
    int value = 42;
};

framework::Config make_config(const Page& page, const std::vector<std::uint8_t>& icon, std::string identifier,
                              bool visible, std::vector<std::string> allowed) {
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Pelvane";
    // These sizes are what the window test reads back: 420 by 600 from xwininfo, and the 380 by
    // 520 minimum from xprop's size hints.
    window.width = 420;
    window.height = 600;
    window.min_width = 380;
    window.min_height = 520;
    // False only in instance_scenario, whose first window must stay hidden until a second start
    // asks for it.
    window.visible = visible;
    window.background = {2, 6, 23, 255};

    framework::Config config;
    config.identity = {"Pelvane", "0.1.0", std::move(identifier)};
    config.windows.push_back(window);
    // Points into the caller's icon, which must outlive the run.
    config.window_icon = {std::span<const std::uint8_t>(icon), 32, 32};
    config.page_files = page.files;
    // An empty list refuses event.listen and event.unlisten along with the rest, which the
    // restricted bridge test expects.
    config.allowed_operations = std::move(allowed);
    return config;
}

const std::vector<std::string> kEventOperations = {"event.listen", "event.unlisten"};

[[noreturn]] void run_app(framework::Builder& builder, framework::Config config,
                          std::vector<std::string> args = {"pelvane"}) {
    std::vector<char*> argv;
    // Pointers into args' own strings, with a trailing null as a C argv has; args lives until
    // _exit, so they stay valid for the whole run.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string reason = builder.run(std::move(config), static_cast<int>(args.size()), argv.data());
    // Each scenario ends by calling app.exit from a handler; reaching this line is reported, and
    // exit code 120 tells the test that the run came back instead.
    report_line("RUN RETURNED " + reason);
    std::fflush(nullptr);
    _exit(120);
}

// Every scenario's page starts by asking which mode it runs in.
bool answer_mode(const framework::InvocationPtr& call, const std::string& mode) {
    // Any other command is left to the caller's own handler.
    if (call->command() != "cmd_mode") return false;
    call->resolve(mode);
    return true;
}

Status report_setup(const AppHandle& app, std::thread::id main_thread) {
    // window=1 means the main window exists by the time setup runs; main=1 means setup runs on the
    // thread that called run.
    report_line(std::string("SETUP window=") + (app.get_window("main") ? "1" : "0") +
                " main=" + (std::this_thread::get_id() == main_thread ? "1" : "0"));
    return support::ok();
}

// ---------------------------------------------------------------- scenarios

[[noreturn]] void bridge_scenario(const std::string& mode) {
    Page page;
    auto icon = make_icon();
    auto main_thread = std::this_thread::get_id();
    framework::Builder builder;
    // Read back by cmd_state through app.state<Counter>().
    builder.manage(std::make_shared<Counter>());
    builder.setup([main_thread](const AppHandle& app) { return report_setup(app, main_thread); });
    builder.invoke_handler([main_thread, mode](const AppHandle& app, framework::InvocationPtr call) {
        // Recorded rather than asserted here; the test fails if this line appears.
        if (std::this_thread::get_id() != main_thread) report_line("HANDLER OFF MAIN");
        const std::string& cmd = call->command();
        if (answer_mode(call, mode)) return true;
        if (cmd == "cmd_echo") {
            // The page expects an object under "args", and an empty object when it sent no
            // arguments.
            call->resolve(Json{{"args", call->args()}});
        } else if (cmd == "cmd_async") {
            // Answered later from the runtime's executor; only the first answer may reach the
            // page, so the second resolve and the reject must be ignored, as the async check
            // expects.
            asio::post(app.runtime().executor(), [call] {
                // 9007199254740991 is 2^53 - 1, the largest integer a JavaScript number holds
                // exactly.
                call->resolve(Json{{"text", "ü€𝄞"}, {"list", {1, 2.5, nullptr, true}}, {"big", 9007199254740991LL}});
                call->resolve(2);
                call->reject("too late");
            });
        } else if (cmd == "cmd_fail") {
            // Rejected from a detached thread, then resolved; the page must see the rejection as a
            // plain string.
            std::thread([call] {
                call->reject("boom ü");
                call->resolve(1);
            }).detach();
        } else if (cmd == "cmd_drop") {
            // Handled, yet never answered.
        } else if (cmd == "cmd_emit") {
            // Emitted from another thread while the call resolves at once; the page waits for the
            // second listener to hear it before reporting.
            std::thread([app] { app.emit("test:ping", Json{{"n", 1}, {"text", "ü"}}); }).detach();
            call->resolve(nullptr);
        } else if (cmd == "cmd_state") {
            call->resolve(app.state<Counter>().value);
        } else if (cmd == "cmd_report") {
            report_line("REPORT " + call->args().dump());
            // Exit code 0 is the test's sign that the scenario finished.
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    // Only events mode admits the event operations; the restricted mode checks that listen and
    // unlisten are then refused.
    run_app(builder, make_config(page, icon, "com.quorvel.gui-test.bridge", true,
                                 mode == "events" ? kEventOperations : std::vector<std::string>{}));
}

// Closes the toplevel titled "Pelvane" as a window manager would.
gboolean request_close(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    // Every matching toplevel is closed, not just the first.
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // gtk_window_close sends a delete request as a window manager's close would, which the
        // test expects to arrive as a CloseRequested event.
        if (g_strcmp0(gtk_window_get_title(window), "Pelvane") == 0) gtk_window_close(window);
    }
    g_list_free(toplevels);
    // One shot, whether called from the SIGUSR1 source or through report_alive_then_close's
    // timeout.
    return G_SOURCE_REMOVE;
}

struct CloseProbe {
    // A copy of the handle, kept after setup returns.
    AppHandle app;
    int requests = 0;
};

gboolean report_alive_then_close(gpointer data) {
    auto* probe = static_cast<CloseProbe*>(data);
    // Checked 200 ms after the first, cancelled close: the window must still be there.
    if (probe->app.get_window("main")) report_line("ALIVE");
    // The second request goes through, giving the CLOSE 1, ALIVE, CLOSE 2 sequence the test looks
    // for.
    return request_close(nullptr);
}

[[noreturn]] void window_scenario() {
    Page page;
    auto icon = make_icon();
    auto main_thread = std::this_thread::get_id();
    framework::Builder builder;
    builder.setup([main_thread](const AppHandle& app) -> Status {
        // On the heap so the close handler and the timeout can share it after setup returns; it is
        // not freed, as the process ends with the run.
        auto* probe = new CloseProbe{app};
        app.get_window("main")->on_window_event([probe](const framework::WindowEvent& event) {
            if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
            ++probe->requests;
            report_line("CLOSE " + std::to_string(probe->requests));
            // Only the first request is cancelled.
            if (probe->requests == 1) {
                event.prevent_close();
                g_timeout_add(200, &report_alive_then_close, probe);
            }
        });
        // The test sends SIGUSR1 to start the close sequence; the source runs request_close from
        // the main loop.
        g_unix_signal_add(SIGUSR1, &request_close, nullptr);
        return report_setup(app, main_thread);
    });
    builder.invoke_handler([](const AppHandle&, framework::InvocationPtr call) {
        // In ready mode the page only calls cmd_ready, so READY means the page loaded and the
        // bridge answered.
        if (answer_mode(call, "ready")) return true;
        if (call->command() != "cmd_ready") return false;
        report_line("READY");
        call->resolve(nullptr);
        return true;
    });
    run_app(builder, make_config(page, icon, "com.quorvel.gui-test.window", true, kEventOperations));
}

[[noreturn]] void failing_setup_scenario() {
    Page page;
    auto icon = make_icon();
    framework::Builder builder;
    // The test expects exit code 101 and "Failed to setup app: tray broke" on standard error.
    builder.setup([](const AppHandle&) -> Status { return support::err(std::string("tray broke")); });
    run_app(builder, make_config(page, icon, "com.quorvel.gui-test.setup", true, {}));
}

// The first instance keeps its window hidden until a second start asks for it.
[[noreturn]] void instance_scenario(const std::string& identifier, std::vector<std::string> args) {
    Page page;
    auto icon = make_icon();
    auto main_thread = std::this_thread::get_id();
    framework::Builder builder;
    // Receives the second start's arguments and working directory; the main= flag lets the test
    // check which thread runs it.
    builder.single_instance([main_thread](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        report_line("SECOND " + Json{{"args", args}, {"cwd", cwd}}.dump() +
                    " main=" + (std::this_thread::get_id() == main_thread ? "1" : "0"));
        // The first window starts hidden; the handover shows it, which the test detects with
        // xdotool.
        if (auto window = app.get_window("main")) {
            (void)window->unminimize();
            (void)window->show();
            (void)window->set_focus();
        }
    });
    builder.setup([main_thread](const AppHandle& app) -> Status {
        // Only an instance that builds its application gets here; a second start that hands over
        // must never print this.
        report_line("READY");
        return report_setup(app, main_thread);
    });
    run_app(builder, make_config(page, icon, identifier, false, kEventOperations), std::move(args));
}

[[noreturn]] void no_bus_scenario() {
    Page page;
    auto icon = make_icon();
    framework::Builder builder;
    // Asked for, though the test gives the child no reachable bus.
    builder.single_instance([](const AppHandle&, std::vector<std::string>, std::string) {});
    builder.setup([](const AppHandle& app) -> Status {
        report_line("READY");
        // Ends the run as soon as setup reports.
        app.exit(0);
    });
    run_app(builder, make_config(page, icon, "com.quorvel.gui-test.nobus", true, {}));
}

// What a hostile script in our own page may try: messages nested past any
// reader's limit, and requests to an outside server of every kind. The page
// must go on working all the same. Then it tries to leave for a page on that
// server that would use the bridge.
constexpr const char* kHostileJs = R"JS(
const P = window.__PELVANE__;
const raw = (message) =>
  window.webkit.messageHandlers.pelvane.postMessage(message).then((text) => JSON.parse(text));
const origin = await P.invoke("cmd_origin");
const step = (name) => P.invoke("cmd_step", { name });
const out = {};

const depth = 50000;
out.deep_text = await raw('{"op":"invoke","cmd":"cmd_echo","args":{"a":' + "[".repeat(depth) + "]".repeat(depth) + "}}");
await step("deep text");
// Posted as an object, the view turns it into text for us; past some depth
// it gives up and the page never hears back, which is all it can do.
out.deep_objects = [];
for (const levels of [20000, depth]) {
  let deep = {};
  for (let i = 0; i < levels; ++i) deep = { a: deep };
  const answer = raw({ op: "invoke", cmd: "cmd_echo", args: deep }).catch((e) => "rejected: " + e);
  const silence = new Promise((resolve) => setTimeout(() => resolve("no answer"), 5000));
  out.deep_objects.push(await Promise.race([answer, silence]));
}
await step("deep objects");
out.echo_after = await P.invoke("cmd_echo", { n: 1 });

let hear;
const heard = new Promise((resolve) => (hear = resolve));
await P.listen("test:ping", (e) => hear(e.payload));
await P.invoke("cmd_emit");
out.event = await heard;

await step("events");
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
const attempts = {};
const attempt = (name, call) => { try { call(); attempts[name] = "made"; } catch (e) { attempts[name] = "threw"; } };
attempt("img", () => { const img = new Image(); img.src = origin + "/img.png"; document.body.appendChild(img); });
attempt("fetch", () => fetch(origin + "/fetch", { mode: "no-cors" }).catch(() => {}));
attempt("beacon", () => navigator.sendBeacon(origin + "/beacon", "x"));
attempt("websocket", () => new WebSocket(origin.replace("http:", "ws:") + "/socket"));
await new Promise((resolve) => setTimeout(resolve, 1500));
out.attempts = attempts;
out.violations = [...new Set(violations)].sort();
out.color = getComputedStyle(document.body).color;
out.own_fetch = await fetch("/assets/app.css").then((r) => r.text()).catch((e) => "failed: " + e);
await P.invoke("cmd_report", out);

window.location.href = origin + "/outside.html";
await new Promise((resolve) => setTimeout(resolve, 1500));
await P.invoke("cmd_done", { location: window.location.href });
)JS";

// The outside page: it reaches for the commands with the raw message channel.
constexpr const char* kOutsideHtml = R"(<!doctype html><script>
window.webkit.messageHandlers.pelvane.postMessage(JSON.stringify({op: "invoke", cmd: "cmd_outside", args: {}}));
</script>)";

[[noreturn]] void hostile_scenario(const std::string& origin) {
    Page page(kIndexHtml, kHostileJs);
    auto icon = make_icon();
    framework::Builder builder;
    builder.setup([](const AppHandle&) -> Status {
        // Whatever happens to the page, the scenario ends.
        g_timeout_add_seconds(
            60, [](gpointer) -> gboolean { _exit(3); }, nullptr);
        return support::ok();
    });
    builder.invoke_handler([origin](const AppHandle& app, framework::InvocationPtr call) {
        const std::string& cmd = call->command();
        if (cmd == "cmd_origin") {
            // The listener's origin, from which the script builds every outside address.
            call->resolve(origin);
        } else if (cmd == "cmd_echo") {
            call->resolve(call->args());
        } else if (cmd == "cmd_emit") {
            app.emit("test:ping", Json{{"n", 2}});
            call->resolve(nullptr);
        } else if (cmd == "cmd_step") {
            // STEP lines show in the failure output how far the page got.
            report_line("STEP " + call->args().value("name", ""));
            call->resolve(nullptr);
        } else if (cmd == "cmd_report") {
            report_line("REPORT " + call->args().dump());
            call->resolve(nullptr);
        } else if (cmd == "cmd_done") {
            report_line("DONE " + call->args().dump());
            app.exit(0);
        } else {
            // Any command the page is not meant to send, such as cmd_outside from the outside
            // page, is logged; the test fails on any UNEXPECTED line.
            report_line("UNEXPECTED " + cmd);
            call->resolve(nullptr);
        }
        // Every command counts as handled, so none falls back to a not-found rejection.
        return true;
    });
    run_app(builder, make_config(page, icon, "com.quorvel.gui-test.hostile", true, kEventOperations));
}

// ---------------------------------------------------------------- tests

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests are skipped, not failed, without an X display.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    }
    bool has_session_bus() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

    // Members are built in declaration order, so home exists before the variables below point HOME
    // and the XDG directories inside it; each test gets its own.
    TempDir home;
    ScopedEnv env_home{"HOME", home.path().c_str()};
    ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").c_str()};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
    ScopedEnv cache{"XDG_CACHE_HOME", (home.path() / "cache").c_str()};
    ScopedEnv state{"XDG_STATE_HOME", (home.path() / "state").c_str()};
    // X11, so that xdotool, xwininfo and xprop can find and inspect the window.
    ScopedEnv backend{"GDK_BACKEND", "x11"};
};

Json parse_report(const ChildProcess& child) {
    // Only the first REPORT line counts.
    auto line = framework_test::line_after(child.out(), "REPORT ");
    if (!line) return nullptr;
    // With exceptions off, a bad line gives a discarded value instead of throwing, which then
    // fails the is_object assertion in the tests.
    return Json::parse(*line, nullptr, false);
}

void expect_common_page_outcomes(const Json& report) {
    // Echo returns its arguments unchanged, non-ASCII text and null included.
    EXPECT_EQ(report["echo"], (Json{{"ok", {{"args", {{"a", 1}, {"s", "ü"}, {"list", {1, "two", nullptr}}}}}}}));
    EXPECT_EQ(report["echo_noargs"], (Json{{"ok", {{"args", Json::object()}}}}));
    EXPECT_EQ(report["async"]["ok"],
              (Json{{"text", "ü€𝄞"}, {"list", {1, 2.5, nullptr, true}}, {"big", 9007199254740991LL}}));
    EXPECT_EQ(report["fail"], (Json{{"err", "boom ü"}, {"type", "string"}}));
    // Unknown and unanswered commands reject with strings naming the command.
    EXPECT_EQ(report["unknown"], (Json{{"err", "Command cmd_nope not found"}, {"type", "string"}}));
    EXPECT_EQ(report["dropped"], (Json{{"err", "Command cmd_drop was not answered"}, {"type", "string"}}));
    EXPECT_EQ(report["bad_args"]["err"], "invalid args for command cmd_echo: expected an object");
    EXPECT_EQ(report["state"], (Json{{"ok", 42}}));
    // No scenario allows window.close or path.resolve, so even raw messages get these refusals.
    EXPECT_EQ(report["raw_close"], (Json{{"ok", false}, {"error", "operation window.close is not allowed"}}));
    EXPECT_EQ(report["raw_path"], (Json{{"ok", false}, {"error", "operation path.resolve is not allowed"}}));

    // Served with the right types: no meta charset in the page, yet UTF-8.
    EXPECT_EQ(report["text"], "ü—€");
    EXPECT_EQ(report["charset"], "UTF-8");
    EXPECT_EQ(report["color"], "rgb(1, 2, 3)");
    // A path with no file still serves the index page, recognised by its title.
    EXPECT_EQ(report["fallback"], (Json{{"ok", true}}));
    // Assigning null to the bridge object leaves it in place.
    EXPECT_EQ(report["bridge_kept"], true);
    // The page's move to about:blank did not take: it is still at the index.
    EXPECT_EQ(report["location"], "pelvane://localhost/index.html");
}

TEST_F(GuiTest, PageReachesCommandsAndEventsThroughTheBridge) {
    // The child's streams go to bridge.out and bridge.err in the test's home.
    ChildProcess app(home.path(), "bridge", [] { bridge_scenario("events"); });
    auto code = app.wait_exit();
    ASSERT_EQ(code, 0) << app.describe();

    std::string out = app.out();
    EXPECT_NE(out.find("SETUP window=1 main=1\n"), std::string::npos) << out;
    // find and rfind agree only when SETUP appears at most once.
    EXPECT_EQ(out.find("SETUP"), out.rfind("SETUP")) << "setup ran more than once\n" << out;
    EXPECT_EQ(out.find("HANDLER OFF MAIN"), std::string::npos) << out;

    Json report = parse_report(app);
    ASSERT_TRUE(report.is_object()) << app.describe();
    expect_common_page_outcomes(report);
    // Two listens on the same event get different ids.
    EXPECT_EQ(report["distinct_ids"], true);
    EXPECT_EQ(report["unlisten"], (Json{{"ok", nullptr}}));
    // Only the listener still registered hears the event, with the payload intact.
    EXPECT_EQ(report["events"],
              (Json::array({Json::array({"second", {{"event", "test:ping"}, {"payload", {{"n", 1}, {"text", "ü"}}}}})})));
}

TEST_F(GuiTest, EventOperationsAreRefusedUnlessAdmitted) {
    ChildProcess app(home.path(), "restricted", [] { bridge_scenario("restricted"); });
    auto code = app.wait_exit();
    ASSERT_EQ(code, 0) << app.describe();
    Json report = parse_report(app);
    ASSERT_TRUE(report.is_object()) << app.describe();
    expect_common_page_outcomes(report);
    EXPECT_EQ(report["listen"], (Json{{"err", "operation event.listen is not allowed"}, {"type", "string"}}));
    EXPECT_EQ(report["unlisten"], (Json{{"err", "operation event.unlisten is not allowed"}, {"type", "string"}}));
}

TEST_F(GuiTest, HostilePageCannotCrashTheAppReachOutsideOrLeave) {
    // Serves kOutsideHtml on a loopback port and keeps the requests that reach it for seen().
    framework_test::LoopbackListener outside(kOutsideHtml);
    const std::string origin = outside.origin();
    ChildProcess app(home.path(), "hostile", [&] { hostile_scenario(origin); });
    auto code = app.wait_exit();
    // Checked before the exit code so that a reached command is reported even when the child also
    // failed.
    EXPECT_EQ(app.out().find("UNEXPECTED"), std::string::npos) << "a command was reached from outside\n"
                                                               << app.describe();
    ASSERT_EQ(code, 0) << app.describe();
    Json report = parse_report(app);
    ASSERT_TRUE(report.is_object()) << app.describe();

    // Refused before anything is built from it; the page and the commands go on.
    EXPECT_EQ(report["deep_text"], (Json{{"ok", false}, {"error", "malformed page message"}}));
    // Each deep object got no answer, a rejection or a failed reply, never ok true.
    for (const Json& answer : report["deep_objects"])
        EXPECT_FALSE(answer.is_object() && answer.value("ok", false)) << answer.dump().substr(0, 200);
    // One answer per depth tried: 20000 and 50000.
    EXPECT_EQ(report["deep_objects"].size(), 2u);
    // Commands and events still work after the deep messages.
    EXPECT_EQ(report["echo_after"], (Json{{"n", 1}}));
    EXPECT_EQ(report["event"], (Json{{"n", 2}}));

    // None of the requests left the page (without a policy all four reach
    // the server); the refused WebSocket throws at once.
    EXPECT_EQ(outside.seen(), std::vector<std::string>{}) << report.dump(2);
    // Sorted and deduplicated: fetch, beacon and WebSocket all fall under connect-src, and the
    // image under img-src.
    EXPECT_EQ(report["violations"], (Json{"connect-src", "img-src"}));
    // Its own script ran and its own stylesheet applies and can be fetched.
    EXPECT_EQ(report["color"], "rgb(1, 2, 3)");
    EXPECT_EQ(report["own_fetch"], kAppCss);

    // The page stayed ours, and nothing of the outside page reached a command.
    auto done = framework_test::line_after(app.out(), "DONE ");
    ASSERT_TRUE(done) << app.describe();
    // The move to the outside page was refused too.
    EXPECT_EQ(Json::parse(*done)["location"], "pelvane://localhost/index.html");
}

std::optional<std::string> visible_window_of(pid_t pid) {
    // xdotool lists matching window ids one per line; the first number found is taken.
    auto found = framework_test::run_command("xdotool search --onlyvisible --pid " + std::to_string(pid));
    std::smatch id;
    // A nonzero status means no visible window yet.
    if (found.status != 0 || !std::regex_search(found.output, id, std::regex("[0-9]+"))) return std::nullopt;
    return id.str();
}

int number_after(const std::string& text, const std::string& key) {
    auto value = framework_test::line_after(text, key);
    // -1 when the key is missing; atoi gives 0 for text that is not a number.
    return value ? std::atoi(value->c_str()) : -1;
}

TEST_F(GuiTest, WindowIsBuiltFromItsConfigurationAndCloseCanBeCancelled) {
    ChildProcess app(home.path(), "window", [] { window_scenario(); });
    // READY comes only after the page loaded and called cmd_ready.
    ASSERT_TRUE(app.wait_for_output("READY")) << app.describe();

    std::optional<std::string> window;
    // The lambda assigns window, so after the poll it holds the id found.
    ASSERT_TRUE(framework_test::eventually([&] { return (window = visible_window_of(app.pid())).has_value(); }))
        << app.describe();

    auto info = framework_test::run_command("xwininfo -id " + *window);
    auto root = framework_test::run_command("xwininfo -root");
    EXPECT_EQ(number_after(info.output, "Width: "), 420) << info.output;
    EXPECT_EQ(number_after(info.output, "Height: "), 600) << info.output;
    int x = number_after(info.output, "Absolute upper-left X: ");
    int y = number_after(info.output, "Absolute upper-left Y: ");
    int screen_w = number_after(root.output, "Width: ");
    int screen_h = number_after(root.output, "Height: ");
    // Centred within a pixel: on a 1280-wide screen, (1280 - 420) / 2 = 430.
    EXPECT_NEAR(x, (screen_w - 420) / 2, 1) << info.output;
    EXPECT_NEAR(y, (screen_h - 600) / 2, 1) << info.output;

    auto props = framework_test::run_command("xprop -id " + *window + " WM_NAME _NET_WM_NAME WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_NE(props.output.find("_NET_WM_NAME(UTF8_STRING) = \"Pelvane\""), std::string::npos) << props.output;
    EXPECT_NE(props.output.find("program specified minimum size: 380 by 520"), std::string::npos) << props.output;
    // A maximum size hint would pin the window's size, so it must be absent.
    EXPECT_EQ(props.output.find("maximum size"), std::string::npos) << "resizable window\n" << props.output;
    EXPECT_NE(props.output.find("Icon (32 x 32)"), std::string::npos) << props.output.substr(0, 2000);

    // Starts the close sequence set up in window_scenario.
    kill(app.pid(), SIGUSR1);
    auto code = app.wait_exit();
    ASSERT_EQ(code, 0) << app.describe();
    // The first close was cancelled, the window still answered, and the second close ended the app
    // with 0.
    EXPECT_NE(app.out().find("CLOSE 1\nALIVE\nCLOSE 2\n"), std::string::npos) << app.describe();
}

TEST_F(GuiTest, FailingSetupEndsTheProcessWithItsMessage) {
    ChildProcess app(home.path(), "setup", [] { failing_setup_scenario(); });
    auto code = app.wait_exit();
    ASSERT_EQ(code, 101) << app.describe();
    EXPECT_NE(app.err().find("Failed to setup app: tray broke\n"), std::string::npos) << app.describe();
}

TEST_F(GuiTest, SecondStartHandsOverToTheFirstAndExits) {
    if (!has_session_bus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    // The pid keeps runs of this test on one bus from sharing a name.
    std::string identifier = "com.quorvel.gui-test.handover" + std::to_string(getpid());
    ChildProcess first(home.path(), "first", [&] { instance_scenario(identifier, {"pelvane"}); });
    ASSERT_TRUE(first.wait_for_output("READY")) << first.describe();
    // Checked after READY, once setup has run with the window hidden.
    EXPECT_FALSE(visible_window_of(first.pid()).has_value()) << "the first window starts hidden";

    auto second_cwd = home.path() / "elsewhere";
    std::filesystem::create_directory(second_cwd);
    ChildProcess second(home.path(), "second", [&] {
        // 122 marks a chdir that failed, apart from the other exit codes.
        if (chdir(second_cwd.c_str()) != 0) _exit(122);
        instance_scenario(identifier, {"pelvane", "--from-second", "ü"});
    });
    auto code = second.wait_exit();
    ASSERT_EQ(code, 0) << second.describe();
    // A second start that hands over must exit before building anything.
    EXPECT_EQ(second.out().find("READY"), std::string::npos) << "the second start built an application\n"
                                                             << second.describe();

    ASSERT_TRUE(first.wait_for_output("SECOND ")) << first.describe();
    auto line = framework_test::line_after(first.out(), "SECOND ");
    // rfind takes the last " main=", so text inside the JSON cannot split it early.
    auto json_end = line->rfind(" main=");
    Json handed = Json::parse(line->substr(0, json_end));
    // The arguments arrive as given, the non-ASCII one included.
    EXPECT_EQ(handed["args"], (Json{"pelvane", "--from-second", "ü"}));
    // The working directory is the one the second child changed to before starting.
    EXPECT_EQ(handed["cwd"], second_cwd.string());
    EXPECT_EQ(line->substr(json_end), " main=0") << "runs on the guard's own thread";

    // The handler's window requests reach the first instance's window.
    EXPECT_TRUE(framework_test::eventually([&] { return visible_window_of(first.pid()).has_value(); }))
        << first.describe();
}

TEST_F(GuiTest, GuardServesItsMethodUnderTheWellKnownNames) {
    if (!has_session_bus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    std::string suffix = "names" + std::to_string(getpid());
    std::string identifier = "com.quorvel.gui-test." + suffix;
    ChildProcess first(home.path(), "first", [&] { instance_scenario(identifier, {"pelvane"}); });
    ASSERT_TRUE(first.wait_for_output("READY")) << first.describe();

    // The names follow from the identifier: "com.quorvel.gui-test.namesN" gives bus name
    // "com.quorvel.gui_test.namesN.SingleInstance" and path
    // "/com/quorvel/gui_test/namesN/SingleInstance", with hyphens turned to underscores.
    auto call = framework_test::run_command(
        "gdbus call --session --timeout 10 --dest com.quorvel.gui_test." + suffix + ".SingleInstance" +
        " --object-path /com/quorvel/gui_test/" + suffix + "/SingleInstance" +
        " --method org.SingleInstance.DBus.ExecuteCallback \"['x', 'y']\" /tmp");
    ASSERT_EQ(call.status, 0) << call.output;
    ASSERT_TRUE(first.wait_for_output("SECOND ")) << first.describe();
    // Handed straight to the handler, on the guard's thread.
    EXPECT_NE(first.out().find(R"(SECOND {"args":["x","y"],"cwd":"/tmp"} main=0)"), std::string::npos)
        << first.describe();
}

TEST_F(GuiTest, WithoutASessionBusTheApplicationRunsUnguarded) {
    // Points at a socket that does not exist, so any bus connection fails.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus");
    // Else the web engine finds an accessibility bus through the display,
    // one that another test's launcher may have left there.
    ScopedEnv accessibility("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-a11y-bus");
    ChildProcess app(home.path(), "nobus", [] { no_bus_scenario(); });
    auto code = app.wait_exit();
    ASSERT_EQ(code, 0) << app.describe();
    // READY shows that setup ran even though no guard could be set up.
    EXPECT_NE(app.out().find("READY"), std::string::npos) << app.describe();
}

}  // namespace
