// The production page in the engine that ships it: each state of the page is
// brought about by a stand-in for the core behind the real bridge, then
// measured by a script evaluated in the page and kept as a 420x600 snapshot.
#include "framework/framework.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/framework/child_process.hpp"
#include "tests/page/page_double.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using framework::Json;
using framework_test::ChildProcess;
using framework_test::report_line;
using page_test::finish;
using testing_support::TempDir;

struct Scenario : page_test::PageState {
    Scenario(std::string s = {}, bool banner = false, bool wheel_ = false, bool a11y = false)
        : PageState{std::move(s), banner}, wheel(wheel_), accessibility(a11y) {}
    bool wheel;  // roll the mouse wheel over the month list before measuring
    bool accessibility;  // read the accessibility tree instead of measuring
};

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Probe {
    Scenario scenario;
    std::string shot;
    WebKitWebView* view = nullptr;
    std::string measured;
    void (*then)(Probe*) = nullptr;  // what follows the script running in the page
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) finish(std::string("PROBE-ERROR snapshot ") + (error ? error->message : "?"));
    cairo_surface_write_to_png(surface, probe->shot.c_str());
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    report_line("SNAPSHOT " + std::to_string(w) + "x" + std::to_string(h));
    finish("PROBE " + probe->measured);
}

void measured(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) finish(std::string("PROBE-ERROR script ") + (error ? error->message : "?"));
    char* text = jsc_value_to_string(value);
    probe->measured = text;
    g_free(text);
    g_object_unref(value);
    webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_done, probe);
}

// Signs in with a wrong password as a user would, through the fields' own
// input events, and settles once the error line is shown (run with the
// waiting helpers).
constexpr const char* kFailSignIn = R"JS(
  const set = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  set(document.querySelector("input[type=email]"), "ada@example.com");
  set(document.querySelector("input[type=password]"), "wrong");
  await frame();
  await frame();
  document.querySelector("button[type=submit]").click();
  return (await until(() => document.querySelector(".text-red-300") !== null)) ? "" : "no error line came";
)JS";

void read_tree(Probe*) {
    // The tree is answered by this process's main loop: read it from another thread.
    std::thread([] {
            const std::string command = std::string("(/usr/bin/python3 ") + QUORVEL_A11Y_TREE + " " +
                                        std::to_string(getpid()) + " 2>&1 >&3 | sed 's/^/a11y: /' >&2) 3>&1";
            std::string text;
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buf[8192];
                for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
                pclose(pipe);
            }
            while (!text.empty() && text.back() == '\n') text.pop_back();
            finish("A11Y " + text);
    }).detach();
}

// Shared by the scripts that wait in the page: a condition polled until it
// holds or a bound passes that only a page that never gets there reaches,
// and a frame, two of which let React's effects of the last render run.
constexpr const char* kWaitHelpers = R"JS(
  const deadline = Date.now() + 30000;
  const until = async (check) => {
    while (!check()) {
      if (Date.now() > deadline) return false;
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
)JS";

// Settles once the state's content is in the page and its effects have run;
// counts the wheel events the page receives from then on.
constexpr const char* kStateShown = R"JS(
  const has = (selector) => document.querySelector(selector) !== null;
  const ready = () => state.startsWith("login")
    ? has("input[type=password]") && has("button[type=submit]")
    : has(".overflow-y-auto li") && (!banner || document.body.innerText.includes("Restart now")) &&
      (state !== "running" || has("textarea")) && (state !== "idle" || has("[role=dialog]"));
  const came = await until(ready);
  await frame();
  await frame();
  window.__probeWheels = 0;
  addEventListener("wheel", () => { window.__probeWheels += 1; }, { capture: true, passive: true });
  return came ? "" : "the state's content never came";
)JS";

// Settles once the page has received every notch of the wheel and, where the
// list may scroll, it has; where it must not, once the frames that would show
// a scroll have passed.
constexpr const char* kWheelTaken = R"JS(
  const came = await until(() => window.__probeWheels >= 8);
  const list = document.querySelector(".overflow-y-auto");
  if (scrolls) await until(() => list !== null && list.scrollTop > 0);
  await frame();
  await frame();
  return came ? "" : "the page received " + window.__probeWheels + " of 8 wheel events";
)JS";

void settled(GObject* source, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    const std::string failed = probe->scenario.accessibility ? "A11Y-ERROR " : "PROBE-ERROR script ";
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) finish(failed + (error ? error->message : "?"));
    char* text = jsc_value_to_string(value);
    // A bound that passed leaves its reason for the reader of the failure.
    if (*text) report_line(std::string("SETTLED ") + text);
    g_free(text);
    g_object_unref(value);
    probe->then(probe);
}

// Runs `script` (with the waiting helpers) in the page, then `then`.
void in_page(Probe* probe, const char* script, void (*then)(Probe*)) {
    static std::string body;
    body = std::string(kWaitHelpers) + script;
    probe->then = then;
    const auto& s = probe->scenario;
    // Flags as numbers: the engine takes no booleans for arguments.
    GVariant* args = g_variant_new_parsed("{'state': <%s>, 'banner': <%i>, 'scrolls': <%i>}", s.state.c_str(),
                                          int(s.restart_banner), int(s.state != "idle"));
    webkit_web_view_call_async_javascript_function(probe->view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
                                                   settled, probe);
}

void measure(Probe* probe) {
    static const std::string script = read_file(QUORVEL_PAGE_PROBE);
    webkit_web_view_evaluate_javascript(probe->view, script.c_str(), -1, nullptr, nullptr, nullptr, measured, probe);
}

// Real wheel events through the X server, over the month list's area. Under
// the idle prompt the list must not move.
void roll_wheel(Probe* probe) {
    const std::string command =
        "xdotool search --onlyvisible --name '^Pelvane$' mousemove --window %1 210 480 click --repeat 8 --delay 40 5"
        " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) finish("PROBE-ERROR xdotool");
    in_page(probe, kWheelTaken, measure);
}

void probe_shown(Probe* probe, WebKitWebView* view) {
    probe->view = view;
    in_page(probe, kStateShown, [](Probe* p) {
        if (p->scenario.accessibility && p->scenario.state == "login-error") in_page(p, kFailSignIn, read_tree);
        else if (p->scenario.accessibility) read_tree(p);
        else if (p->scenario.wheel) roll_wheel(p);
        else measure(p);
    });
}

[[noreturn]] void run_page(Scenario scenario, std::string shot) {
    static Probe probe;
    // The accessibility bridge is off for the other desktop tests.
    if (scenario.accessibility) unsetenv("NO_AT_BRIDGE");
    probe.scenario = std::move(scenario);
    probe.shot = std::move(shot);
    page_test::run_page(probe.scenario, [](WebKitWebView* view) { probe_shown(&probe, view); });
}

// The month list's classes: the one element that scrolls.
constexpr const char* kMonthList =
    "flex-1 overflow-y-auto px-4 py-4 focus:outline-none focus-visible:ring-2 focus-visible:ring-inset "
    "focus-visible:ring-brand-500";

class PageInEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/with-desktop.sh)";
        std::filesystem::create_directories(QUORVEL_ARTEFACTS);
    }

    Json probe(const Scenario& scenario) {
        const std::string shot = std::string(QUORVEL_ARTEFACTS) + "/page-" + scenario.state +
                                 (scenario.restart_banner ? "-banner" : "") + ".png";
        ChildProcess child(tmp_.path(), scenario.state, [&] { run_page(scenario, shot); });
        EXPECT_TRUE(child.wait_for_output("PROBE")) << child.describe();
        child.wait_exit();
        const auto out = child.out();
        EXPECT_NE(out.find("SNAPSHOT 420x600"), std::string::npos) << child.describe();
        const auto line = framework_test::line_after(out, "PROBE ");
        if (!line) {
            ADD_FAILURE() << child.describe();
            return Json::object();
        }
        auto measured = Json::parse(*line);
        std::ofstream(shot.substr(0, shot.size() - 4) + ".json") << measured.dump(1) << "\n";
        return measured;
    }

    // The accessibility tree of the page in this state.
    Json tree(const Scenario& scenario) {
        // A session bus of its own, so that the accessibility bus it starts
        // lives exactly as long as this tree's reading.
        testing_support::PrivateBus bus;
        const auto runtime = tmp_.path() / ("runtime-" + scenario.state);
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // The accessibility bus of that session, named outright: otherwise
        // clients may follow the display's record of an older one.
        const auto reply = framework_test::run_command(
            "DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
            "' gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress");
        const auto open = reply.output.find('\''), close = reply.output.rfind('\'');
        EXPECT_TRUE(reply.status == 0 && open != std::string::npos && close > open) << reply.output;
        const std::string a11y_bus = close > open && open != std::string::npos
                                         ? reply.output.substr(open + 1, close - open - 1) : std::string();
        ChildProcess child(tmp_.path(), scenario.state + "-a11y", [&] {
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
            if (!a11y_bus.empty()) setenv("AT_SPI_BUS_ADDRESS", a11y_bus.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            run_page(scenario, "/dev/null");
        });
        EXPECT_TRUE(child.wait_for_output("A11Y")) << child.describe();
        child.wait_exit();
        const auto line = framework_test::line_after(child.out(), "A11Y ");
        if (!line || line->empty() || *line == "[]") {
            ADD_FAILURE() << child.describe();
            return Json::array();
        }
        return Json::parse(*line);
    }

    // Whether a node with this role (empty: any) has exactly this name, or holds this text.
    // Letter case aside: the engine exposes text as drawn, after text-transform.
    static bool has(const Json& nodes, const std::string& role, const std::string& name) {
        const auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        const auto wanted = lower(name);
        for (const auto& n : nodes) {
            if (!role.empty() && n["role"] != role) continue;
            if (lower(n["name"]) == wanted || lower(n["text"]).find(wanted) != std::string::npos) return true;
        }
        return false;
    }

    // What holds in every state of the page.
    static void expect_common(const Json& p) {
        EXPECT_EQ(p["viewport"], Json::array({420, 600}));
        EXPECT_FALSE(p["document_scrolls"].get<bool>()) << p.dump(1);
        EXPECT_GT(p["text_elements"].get<int>(), 3);
        EXPECT_EQ(p["selectable_texts"], Json::array()) << p.dump(1);
        EXPECT_EQ(p["selected_text_length"], 0) << "text outside the fields became selected";
        for (const auto& field : p["fields"]) EXPECT_EQ(field[1], "text") << field.dump();
        EXPECT_EQ(p["images"], 0) << "markup from the server became an element";
        EXPECT_EQ(p["background"], "rgb(2, 6, 23)");
        EXPECT_TRUE(p["policy"].get<bool>()) << "the page ran without the strict policy";
    }

    TempDir tmp_;
};

TEST_F(PageInEngine, SignInViewFitsTheWindowAndOnlyFieldsSelect) {
    const auto p = probe({"login"});
    expect_common(p);
    EXPECT_EQ(p["scrollers"], Json::array());
    EXPECT_NE(p["body_text"].get<std::string>().find("Sign in to Pelvane"), std::string::npos);
    EXPECT_EQ(p["fields"].size(), 2u);
}

TEST_F(PageInEngine, OnlyTheMonthListScrollsWithASixPixelBarEvenUnderTheBanner) {
    const auto p = probe({"tracker", true, true});
    expect_common(p);
    EXPECT_EQ(p["scrollers"], Json::array({kMonthList})) << p.dump(1);
    EXPECT_TRUE(p["list_scrolls"].get<bool>());
    EXPECT_EQ(p["list_scrollbar"], 6);
    EXPECT_GT(p["list_scroll_top"].get<double>(), 0) << "the wheel did not scroll the month list";
    EXPECT_NE(p["body_text"].get<std::string>().find("Restart now"), std::string::npos);

    ASSERT_EQ(p["selects"].size(), 2u);
    for (const auto& s : p["selects"]) {
        EXPECT_EQ(s["appearance"], "none");
        EXPECT_EQ(s["background"], "rgb(30, 41, 59)");
        EXPECT_EQ(s["color"], "rgb(241, 245, 249)");
        EXPECT_EQ(s["image"], "none");
    }
    ASSERT_EQ(p["truncated"].size(), 2u) << p.dump(1);  // the user's name and the last sync
    const auto& name = p["truncated"][0];
    EXPECT_TRUE(name["overflowing"].get<bool>());
    EXPECT_EQ(name["text_overflow"], "ellipsis");
    EXPECT_EQ(name["white_space"], "nowrap");
    EXPECT_EQ(name["lines"], 1);
}

TEST_F(PageInEngine, RunningSessionShowsNotesAndKeepsTheLayout) {
    const auto p = probe({"running"});
    expect_common(p);
    EXPECT_EQ(p["scrollers"], Json::array({kMonthList})) << p.dump(1);
    EXPECT_EQ(p["fields"].size(), 3u);  // two selects and the notes
    EXPECT_NE(p["body_text"].get<std::string>().find("Clock Out"), std::string::npos);
}

TEST_F(PageInEngine, IdleOverlayCoversTheWindowAndStopsScrolling) {
    const auto p = probe({"idle", false, true});
    expect_common(p);
    EXPECT_EQ(p["overlay_rect"], Json::array({0, 0, 420, 600}));
    EXPECT_EQ(p["overlay_hits"], Json::array({true, true, true, true, true, true}));
    EXPECT_EQ(p["body_overflow"], "hidden");
    EXPECT_EQ(p["list_scroll_top"], 0) << "the wheel scrolled the list under the overlay";
    EXPECT_NE(p["overlay_text"].get<std::string>().find("You've been idle for 15 minutes"), std::string::npos);
}

TEST_F(PageInEngine, SignInViewIsInTheAccessibilityTreeWithNamedFields) {
    const auto t = tree({"login", false, false, true});
    ASSERT_FALSE(t.empty());
    for (const char* text : {"Sign in to Pelvane", "Track time and capture activity from your desktop.", "Email",
                             "Password", "v0.1.0"})
        EXPECT_TRUE(has(t, "", text)) << text << "\n" << t.dump(1);
    EXPECT_TRUE(has(t, "entry", "Email")) << t.dump(1);
    EXPECT_TRUE(has(t, "password text", "Password")) << t.dump(1);
    EXPECT_TRUE(has(t, "push button", "Sign in")) << t.dump(1);
}

TEST_F(PageInEngine, RefusedSignInIsAnnouncedAsAnAlert) {
    const auto t = tree({"login-error", false, false, true});
    ASSERT_FALSE(t.empty());
    bool announced = false;
    for (const auto& n : t)
        if (n["text"].get<std::string>().find("Invalid email or password. Please try again.") != std::string::npos &&
            (n["role"] == "notification" || n["role"] == "alert" || n["live"] == "assertive"))
            announced = true;
    EXPECT_TRUE(announced) << t.dump(1);
}

TEST_F(PageInEngine, TrackerControlsAreNamedInTheAccessibilityTree) {
    const auto t = tree({"tracker", true, false, true});
    ASSERT_FALSE(t.empty());
    for (const char* button : {"Sign out", "Clock In", "Refresh", "Open Dashboard", "Restart now"})
        EXPECT_TRUE(has(t, "push button", button)) << button << "\n" << t.dump(1);
    EXPECT_TRUE(has(t, "combo box", "Project")) << t.dump(1);
    EXPECT_TRUE(has(t, "combo box", "Task")) << t.dump(1);
    for (const char* text : {"Analytical Engines", "Not started yet", "This month", "Last sync", "Today",
                             "To function properly, the application needs you to restart your system once."})
        EXPECT_TRUE(has(t, "", text)) << text << "\n" << t.dump(1);
}

// A modal dialog: while it is open, the tracker behind it is out of the tree.
TEST_F(PageInEngine, IdlePromptIsAModalDialogWithItsTextsAndButtons) {
    const auto t = tree({"idle", false, false, true});
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(has(t, "dialog", "You've been idle for 15 minutes")) << t.dump(1);
    for (const char* button : {"Discard & stop", "Keep idle time"})
        EXPECT_TRUE(has(t, "push button", button)) << button << "\n" << t.dump(1);
    EXPECT_TRUE(has(t, "", "What would you like to do with this idle time?"));
    EXPECT_TRUE(has(t, "", "Workspace policy decides whether idle time is billable."));
    for (const char* behind : {"Clock Out", "Notes", "Refresh", "Sign out"})
        EXPECT_FALSE(has(t, "", behind)) << behind << " is read behind the dialog\n" << t.dump(1);
}

}  // namespace
