/*
 * Stands in for the core behind the real bridge: run_page builds the app's own config with a
 * strict content policy injected into the page, and routes every invocation to answer, which
 * resolves it with fixed data for the chosen PageState. When the state's last answer arrives,
 * answer schedules on_screen once, after settle_ms. on_screen finds the web view among the
 * toplevel windows and hands it to the stored callback, which must end the process through finish,
 * since run_page never returns either.
 */
#include "tests/page/page_double.hpp"

#include "config/app_config.hpp"
#include "framework/framework.hpp"
#include "tests/framework/brotli_compress.hpp"
#include "tests/framework/child_process.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace page_test {
namespace {

using framework::Json;

// Appended to the user's full name and to a project's name, making each over 160 characters long.
const std::string kLongName(160, 'W');

// Formats in UTC from gmtime, so the fixed +00:00 suffix is correct; the 25 characters fit the
// 32-byte buffer.
std::string iso(std::time_t t) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&t));
    return buf;
}

Json signed_in() {
    return {{"access_token", "at"}, {"refresh_token", "rt"},
            {"user", {{"id", "u1"}, {"email", "ada@example.com"}, {"full_name", "Ada " + kLongName}}},
            {"workspace", {{"id", "w1"}, {"name", "Analytical Engines"}}}, {"device_id", "dev-1"}};
}

Json timer(bool running) {
    const auto now = std::time(nullptr);
    // A running timer started 3725 s ago, which is 1 h 2 min 5 s; a stopped one has null ids and
    // start.
    return {{"session_id", running ? Json("s1") : Json()}, {"local_id", running ? Json("l1") : Json()},
            {"started_at_iso", running ? Json(iso(now - 3725)) : Json()}, {"project_id", running ? Json("p1") : Json()},
            {"task_id", running ? Json("t1") : Json()}, {"running", running}, {"idle_seconds_accumulated", 0}};
}

// 200 sessions over today, as a busy month would show them.
Json month() {
    Json data = Json::array();
    const auto now = std::time(nullptr);
    for (int i = 0; i < 200; ++i) {
        // Session i starts 60 + 90·i seconds ago and lasts 60 s, so i = 199 began 17970 s back;
        // odd i get 45 productive seconds.
        const auto start = now - 60 - i * 90;
        data.push_back({{"id", "s" + std::to_string(i)}, {"startedAt", iso(start)}, {"stoppedAt", iso(start + 60)},
                        {"durationSeconds", 60}, {"productiveSeconds", i % 2 ? 45 : 0}});
    }
    return {{"data", data}};
}

// Descends only through single-child containers and stops at the first widget that is neither a
// view nor a bin.
WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_BIN(widget)) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return child ? find_view(child) : nullptr;
}

std::function<void(WebKitWebView*)>& shown_callback() {
    static std::function<void(WebKitWebView*)> callback;
    return callback;
}

// Runs once from the timeout (G_SOURCE_REMOVE); finish exits when no view is found, so the
// callback never gets a null view.
gboolean on_screen(gpointer) {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !view; w = w->next) view = find_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (!view) finish("PROBE-ERROR no web view");
    shown_callback()(view);
    return G_SOURCE_REMOVE;
}

// Stands in for the core: answers what the page asks at start for this state,
// then starts the measurement once the state is on screen.
bool answer(const PageState& s, const framework::AppHandle& app, const framework::InvocationPtr& call) {
    const std::string& cmd = call->command();
    // Any state starting with "login", such as "login-error", is signed out.
    const bool in = s.state.rfind("login", 0) != 0;
    const bool running = s.state == "running" || s.state == "idle";
    // Static, so only the first begin in the process schedules on_screen; later answers never
    // reschedule it.
    static bool started = false;
    auto begin = [&](int delay_ms) {
        if (started) return;
        started = true;
        g_timeout_add(delay_ms, on_screen, nullptr);
    };
    if (cmd == "cmd_session") {
        call->resolve(in ? signed_in()
                         : Json{{"access_token", nullptr}, {"refresh_token", nullptr}, {"user", nullptr},
                                {"workspace", nullptr}, {"device_id", nullptr}});
    } else if (cmd == "cmd_login") {
        call->reject("unauthenticated");  // what the core answers for a wrong password
    } else if (cmd == "cmd_get_current_timer") {
        call->resolve(timer(running));
    } else if (cmd == "cmd_session_info") {
        call->resolve({{"os", "linux"}, {"session_type", "x11"}, {"needs_x11", false}, {"extension_active", false},
                       {"needs_relogin", s.restart_banner}});
        // A signed-out page settles on its session info; a signed-in one waits for the month's
        // sessions below.
        if (!in) begin(s.settle_ms);
    } else if (cmd == "cmd_register_device") {
        call->resolve("dev-1");
    } else if (cmd == "cmd_sync_workspace") {
        call->resolve({{"projects", {{{"id", "p1"}, {"name", "Difference Engine " + kLongName}},
                                     {{"id", "p2"}, {"name", "<img src=x onerror=alert(1)>"}}}},
                       {"tasks", {{{"id", "t1"}, {"title", "Gears"}, {"projectId", "p1"}}}}});
    } else if (cmd == "cmd_recent_sessions") {
        call->resolve(month());
        if (s.state == "idle") {
            // In the idle state the threshold event follows the month list; 900 s is 15 minutes.
            app.emit("idle:threshold", {{"idle_seconds", 900}, {"triggered_at", iso(std::time(nullptr))},
                                        {"session_id", "s1"}});
        }
        begin(s.settle_ms);
    } else {
        call->resolve(nullptr);
    }
    return true;
}

// The strictest policy the page has to live with: scripts, styles, images and
// fonts from its own scheme only, nothing inline, no connections of its own.
constexpr const char* kStrictPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src pelvane:; "
    "style-src pelvane:; img-src pelvane:; font-src pelvane:; connect-src 'none'; base-uri 'none'; "
    "form-action 'none'\">";

framework::PageFiles with_strict_policy(framework::PageFiles files) {
    // Static because files keeps only a span into it, which must outlive the run.
    static std::vector<std::uint8_t> compressed;
    auto index = framework::lookup_page_file(files, "/index.html");
    if (!index) return files;
    const auto head = index->bytes.find("<head>");
    if (head == std::string::npos) return files;
    // Offset 6 is just past "<head>", so the policy comes before anything else in the head.
    index->bytes.insert(head + 6, kStrictPolicy);
    compressed = framework_test::brotli_compress(index->bytes);
    files["/index.html"] = std::span<const std::uint8_t>(compressed);
    return files;
}

}  // namespace

void finish(const std::string& line) {
    framework_test::report_line(line);
    // Flushes first because _exit skips stdio flushing, destructors and atexit handlers.
    std::fflush(nullptr);
    _exit(0);
}

void run_page(const PageState& state, std::function<void(WebKitWebView*)> shown) {
    // Static so the capture-free handler below can read it.
    static PageState page;
    page = state;
    shown_callback() = std::move(shown);
    auto config = run::inner();
    config.tray.reset();  // no tray host here, and nothing of the page needs one
    config.page_files = with_strict_policy(config.page_files);
    framework::Builder builder;
    builder.invoke_handler([](const framework::AppHandle& app, framework::InvocationPtr call) {
        return answer(page, app, call);
    });
    std::string arg0 = "pelvane";
    char* argv[] = {arg0.data(), nullptr};
    framework_test::report_line("RUN RETURNED " + builder.run(std::move(config), 1, argv));
    std::fflush(nullptr);
    // Exit code 120 marks a run that returned without any finish.
    _exit(120);
}

}  // namespace page_test
