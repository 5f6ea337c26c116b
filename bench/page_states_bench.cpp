// Time to a painted state of the production page, with the core replaced by
// the page's stand-in (tests/page/page_double.hpp): the sign-in view against
// the tracker of a signed-in user with a 200-session month (goal: within
// 1.5x of the sign-in view). Each run is a fresh process, measured from its
// start to the frame after the state's content is in the page; runs alternate.
// Run under a display:  scripts/with-desktop.sh build/dev/bench/page_states_bench 9
#include "tests/framework/child_process.hpp"
#include "tests/page/page_double.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Settles once the state's content is in the page and a frame with it has been drawn.
constexpr const char* kWaitForContent = R"JS(
  const ready = () => document.querySelectorAll(want).length >= count;
  while (!ready()) await new Promise((r) => setTimeout(r, 5));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return performance.now();
)JS";

struct Wait {
    Clock::time_point start;
    std::string selector;
    int count;
};

void content_ready(GObject* source, GAsyncResult* result, gpointer data) {
    const auto* wait = static_cast<const Wait*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) page_test::finish(std::string("BENCH-ERROR ") + (error ? error->message : "?"));
    g_object_unref(value);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - wait->start).count();
    page_test::finish("PAINTED " + std::to_string(ms));
}

[[noreturn]] void run_state(const std::string& state, const std::string& selector, int count) {
    static Wait wait;
    wait = {Clock::now(), selector, count};
    page_test::run_page({state, false, 0}, [](WebKitWebView* view) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "want", g_variant_new_string(wait.selector.c_str()));
        g_variant_builder_add(&args, "{sv}", "count", g_variant_new_int32(wait.count));
        webkit_web_view_call_async_javascript_function(view, kWaitForContent, -1, g_variant_builder_end(&args),
                                                       nullptr, nullptr, nullptr, content_ready, &wait);
    });
}

double measure(const testing_support::TempDir& dir, const std::string& state, const std::string& selector, int count) {
    framework_test::ChildProcess child(dir.path(), state, [&] { run_state(state, selector, count); });
    child.wait_for_output("PAINTED");
    child.wait_exit();
    const auto line = framework_test::line_after(child.out(), "PAINTED ");
    if (!line) {
        std::fprintf(stderr, "%s\n", child.describe().c_str());
        return -1;
    }
    return std::stod(*line);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 9;
    testing_support::TempDir dir;
    std::vector<double> login, tracker;
    measure(dir, "login", "h1", 1);  // warm-up: caches of the first web process
    for (int i = 0; i < runs; ++i) {
        const double l = measure(dir, "login", "h1", 1);
        const double t = measure(dir, "tracker", "li", 200);
        if (l < 0 || t < 0) return 1;
        login.push_back(l);
        tracker.push_back(t);
        std::printf("run %d: sign-in view %.0f ms, tracker with 200 sessions %.0f ms\n", i, l, t);
    }
    const double ml = median(login), mt = median(tracker);
    std::printf("median of %d: sign-in view %.0f ms, tracker with 200 sessions %.0f ms (%.2fx, goal <= 1.5x)\n", runs,
                ml, mt, mt / ml);
    return 0;
}
