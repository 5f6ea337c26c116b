// Start-up cost of the agent: time from exec to the page's first paint on
// the display, and the core process's resident memory once it has settled.
// Run under a display:  scripts/with-desktop.sh build/release/bench/startup_bench build/release/quorvel-desktop
#include "tests/app/agent_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x11_probe.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Reports a paint once any window titled "Pelvane" holds more than 50 pixels whose three channels
// (bits 16-23, 8-15 and 0-7) all exceed 180. A mapped window still showing only a dark background
// does not count.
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

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"), -1 when absent.
long status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The prefix test includes the colon, so a field cannot match a longer name that starts with
    // it. For "VmRSS:   123456 kB" the text after the colon is "   123456 kB"; stol skips the
    // spaces and stops at the unit, giving 123456. A status file that cannot be opened leaves the
    // loop empty, and -1 comes back.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench <quorvel-desktop> [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    testing_support::X11Probe x11;
    if (!x11.connected()) {
        std::fprintf(stderr, "needs an X display\n");
        return 2;
    }
    std::vector<double> paint_ms;
    std::vector<long> rss, anon;
    for (int i = 0; i < runs; ++i) {
        testing_support::TempDir dir;
        testing_support::PrivateBus bus;
        // The clock starts before the process is spawned, so the figure includes exec and
        // everything up to the first paint.
        const auto start = steady_clock::now();
        testing_support::AgentProcess agent(argv[1], dir.path(),
                                            {{"XDG_DATA_HOME", dir.path().string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                             {"PELVANE_API_URL", "http://127.0.0.1:9"}});
        // Polls every 2 ms. A run that passes 60 s, or whose process exits before painting, ends
        // the bench and prints the agent's stderr.
        while (!painted(x11)) {
            if (steady_clock::now() - start > 60s || !agent.running()) {
                std::fprintf(stderr, "run %d: no first paint\n%s", i, agent.stderr_text().c_str());
                return 1;
            }
            struct timespec ts{0, 2'000'000};
            nanosleep(&ts, nullptr);
        }
        paint_ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        struct timespec settle{2, 0};
        // Memory is read 2 s after the paint, so the figures come from a process that has settled.
        nanosleep(&settle, nullptr);
        rss.push_back(status_kib(agent.pid(), "VmRSS"));
        // Most of the resident set is shared library pages; the anonymous
        // part is what the process itself allocated.
        anon.push_back(status_kib(agent.pid(), "RssAnon"));
        std::printf("run %d: first paint %.0f ms, core RSS %ld KiB (anonymous %ld KiB)\n", i, paint_ms.back(),
                    rss.back(), anon.back());
    }
    // Each list is sorted on its own, so the three medians may come from different runs. Index
    // size/2 picks the third of five runs; with an even count it picks the upper of the two middle
    // values.
    std::sort(paint_ms.begin(), paint_ms.end());
    std::sort(rss.begin(), rss.end());
    std::sort(anon.begin(), anon.end());
    std::printf("median: first paint %.0f ms, core RSS %ld KiB, anonymous %ld KiB (%d runs; the first has cold caches)\n",
                paint_ms[paint_ms.size() / 2], rss[rss.size() / 2], anon[anon.size() / 2], runs);
    return 0;
}
