// First paint of the sign-in view: the agent against a bare WebKitGTK window
// (bench/webview_floor.cpp), once with the floor's default environment and
// once configured like the agent's start-up (GDK_BACKEND=x11, GTK_THEME=Adwaita).
// Runs are interleaved so that both sides see the same machine load. Given the
// agent harness as well (tests/app/agent_harness.cpp), the agent is also run
// with the floor's 1 KB page instead of its own, which parts the page's cost
// from the core's.
// Run under a display:
//   scripts/with-desktop.sh build/dev/bench/page_paint_bench build/dev/quorvel-desktop build/dev/bench/webview_floor 15
#include "tests/app/agent_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x11_probe.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// White text on the dark background: the heading of either page.
bool painted(testing_support::X11Probe& x11) {
    for (auto window : x11.windows_named("Pelvane")) {
        int w = 0, h = 0;
        auto px = x11.pixels(window, w, h);
        auto light = std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
            return ((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) > 180 && (p & 0xFF) > 180;
        });
        if (light > 50) return true;
    }
    return false;
}

// The agent's start-up, step by step, in milliseconds from exec; read from
// the trace lines of its log and from what the display shows.
// Each step and the start of the trace line that marks it.
struct Step {
    const char* name;
    const char* line;
};
constexpr std::array<Step, 8> kSteps = {{
    {"core running", "Pelvane desktop agent starting"},
    {"window made, page requested", "its page requested"},
    {"set-up step done", "set-up step done"},
    {"page requested by the view", ".html requested"},
    {"script requested", ".js requested"},
    {"page loaded (load event)", "page loaded"},
    {"first command (script ran)", "received"},
    {"first answer", "answered"},
}};
struct Steps {
    std::array<double, kSteps.size()> at{};
    double mapped = -1;
};

// "[2026-12-16 20:48:53.123456 +00:00] ..." as microseconds since the epoch.
std::optional<double> line_time(const std::string& line) {
    std::tm tm{};
    int usec = 0, off_h = 0, off_m = 0;
    char sign = '+';
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d %c%d:%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &usec, &sign, &off_h, &off_m) != 10)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const double offset = (off_h * 3600.0 + off_m * 60.0) * (sign == '-' ? -1 : 1);
    return (static_cast<double>(timegm(&tm)) - offset) * 1e6 + usec;
}

void read_steps(const std::filesystem::path& log, double exec_us, Steps& steps) {
    std::ifstream in(log);
    std::string line;
    steps.at.fill(-1);
    while (std::getline(in, line)) {
        for (std::size_t i = 0; i < kSteps.size(); ++i) {
            if (steps.at[i] >= 0 || line.find(kSteps[i].line) == std::string::npos) continue;
            if (auto t = line_time(line)) steps.at[i] = (*t - exec_us) / 1000.0;
        }
    }
}

// Milliseconds from exec to first paint, or a negative value when it never painted.
double first_paint(testing_support::X11Probe& x11, const std::string& exe, Env env, Steps* steps = nullptr) {
    testing_support::TempDir dir;
    testing_support::PrivateBus bus;
    env["XDG_DATA_HOME"] = dir.path().string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (steps) env["PELVANE_LOG"] = "info,quorvel_desktop_lib=trace";
    const double exec_us = duration<double, std::micro>(system_clock::now().time_since_epoch()).count();
    const auto start = steady_clock::now();
    testing_support::AgentProcess process(exe, dir.path(), env);
    double mapped = -1;
    while (!painted(x11)) {
        if (mapped < 0 && !x11.windows_named("Pelvane").empty())
            mapped = duration<double, std::milli>(steady_clock::now() - start).count();
        if (steady_clock::now() - start > 60s || !process.running()) return -1;
        struct timespec ts{0, 2'000'000};
        nanosleep(&ts, nullptr);
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    if (std::getenv("PAGE_PAINT_VERBOSE")) std::printf("  %s: window %.0f ms, paint %.0f ms\n", exe.c_str(), mapped, ms);
    if (steps) {
        steps->mapped = mapped;
        read_steps(dir.path() / "com.quorvel.desktop" / "logs" / "quorvel_rCURRENT.log", exec_us, *steps);
    }
    process.kill();
    process.wait_exit(5s);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: page_paint_bench <quorvel-desktop> <webview_floor> [runs] [agent_harness]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::stoi(argv[3]) : 9;
    testing_support::X11Probe x11;
    if (!x11.connected()) {
        std::fprintf(stderr, "needs an X display\n");
        return 2;
    }
    const Env agent_env = {{"PELVANE_API_URL", "http://127.0.0.1:9"}};
    const Env floor_default = {{"GDK_BACKEND", std::nullopt}, {"GTK_THEME", std::nullopt}};
    const Env floor_like_agent = {{"GDK_BACKEND", "x11"}, {"GTK_THEME", "Adwaita"}};
    const std::string harness = argc > 4 ? argv[4] : "";
    testing_support::TempDir page_dir;
    const auto small_page = page_dir.path() / "small.html";
    {
        // Colours as attributes: the agent's page policy refuses inline styles.
        std::string html =
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelvane</title></head>"
            "<body bgcolor=\"#020617\" text=\"#ffffff\"><h1>Sign in to Pelvane</h1><p>";
        while (html.size() < 1000) html += "Track time and capture activity from your desktop. ";
        std::ofstream(small_page) << html << "</p></body></html>";
    }
    Env harness_env = agent_env;
    harness_env["QUORVEL_TEST_PAGE"] = small_page.string();
    std::vector<double> agent, floor, floor_agent, agent_small;
    std::vector<Steps> agent_steps;
    // One warm-up of each, so that the first run's cold caches count for neither.
    first_paint(x11, argv[2], floor_default);
    first_paint(x11, argv[1], agent_env);
    for (int i = 0; i < runs; ++i) {
        const double f = first_paint(x11, argv[2], floor_default);
        Steps steps;
        const double a = first_paint(x11, argv[1], agent_env, &steps);
        agent_steps.push_back(steps);
        const double fa = first_paint(x11, argv[2], floor_like_agent);
        const double as = harness.empty() ? 0 : first_paint(x11, harness, harness_env);
        if (!harness.empty()) agent_small.push_back(as);
        if (f < 0 || a < 0 || fa < 0) {
            std::fprintf(stderr, "run %d: no first paint\n", i);
            return 1;
        }
        floor.push_back(f);
        agent.push_back(a);
        floor_agent.push_back(fa);
        std::printf("run %d: floor %.0f ms, agent %.0f ms, floor like the agent %.0f ms\n", i, f, a, fa);
    }
    const double mf = median(floor), ma = median(agent), mfa = median(floor_agent);
    std::printf("median of %d: agent %.0f ms; floor %.0f ms (agent %.2fx); "
                "floor like the agent %.0f ms (agent %.2fx, goal <= 1.1x)\n",
                runs, ma, mf, ma / mf, mfa, ma / mfa);
    std::printf("the agent's start-up, median ms from exec (trace lines of its log; the display for the rest):\n");
    auto step_median = [&](auto pick) {
        std::vector<double> v;
        for (const auto& st : agent_steps) v.push_back(pick(st));
        return median(v);
    };
    std::vector<std::pair<double, const char*>> table;
    for (std::size_t i = 0; i < kSteps.size(); ++i)
        table.emplace_back(step_median([i](const Steps& st) { return st.at[i]; }), kSteps[i].name);
    table.emplace_back(step_median([](const Steps& st) { return st.mapped; }), "window mapped");
    table.emplace_back(ma, "first paint");
    std::stable_sort(table.begin(), table.end());
    for (const auto& [ms, name] : table) std::printf("  %-30s %7.0f\n", name, ms);
    if (!agent_small.empty())
        std::printf("agent with the floor's 1 KB page instead of its own: %.0f ms (the page adds %.0f ms)\n",
                    median(agent_small), ma - median(agent_small));
    return 0;
}
