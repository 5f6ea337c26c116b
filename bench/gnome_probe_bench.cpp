// What the agent's desktop calls cost on a real headless GNOME Shell 43 with
// the companion extension loaded and a focused Wayland window: one sample of
// the focused-window probe (a gdbus run of GetFocused, every 5 s while
// clocked in, shown or not) and one session report (the restart banner's
// poll, every 15 s while the page is shown), each against the floor of the
// same question asked in-process over the bus the agent already holds. CPU
// is counted apart for the agent's own process, the gdbus runs it waits for,
// and the Shell answering them; the hourly figures follow from the rates.
// Run under a display-less shell of its own:  build/dev/bench/gnome_probe_bench [calls]
#include "activity/platform_linux/current.hpp"
#include "session/companion_extension.hpp"
#include "session/session_info.hpp"

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/gnome_extension_login.hpp"
#include "tests/support/gnome_shell_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::GnomeShellSession;
using testing_support::ScopedEnv;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double rusage_cpu(int who) {
    rusage r{};
    getrusage(who, &r);
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

// utime + stime of a process and the children it has waited for.
double process_cpu(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (int i = 11; i <= 14 && i < static_cast<int>(fields.size()); ++i) total += std::stod(fields[i]) / tick;
    return total;
}

struct Cost {
    double agent = 0, tools = 0, shell = 0;  // CPU-s per call
    double total() const { return agent + tools + shell; }
};

// The Shell's CPU per call is what it used beyond its rate at rest
// (`shell_at_rest`, CPU-s per second) over the same time.
Cost measure(int calls, int shell_pid, double shell_at_rest, const std::function<void()>& call) {
    call();  // the first run pays for loading and caches
    const double self0 = rusage_cpu(RUSAGE_SELF), kids0 = rusage_cpu(RUSAGE_CHILDREN), shell0 = process_cpu(shell_pid);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double n = calls;
    return {(rusage_cpu(RUSAGE_SELF) - self0) / n, (rusage_cpu(RUSAGE_CHILDREN) - kids0) / n,
            std::max(0.0, process_cpu(shell_pid) - shell0 - shell_at_rest * wall) / n};
}

void row(const char* what, const Cost& c, const Cost& floor) {
    std::printf("%-34s %8.2f %8.2f %8.2f %8.2f   floor %6.2f  x%.0f\n", what, c.agent * 1e3, c.tools * 1e3,
                c.shell * 1e3, c.total() * 1e3, floor.total() * 1e3,
                floor.total() > 0 ? c.total() / floor.total() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
    if (!GnomeShellSession::shell_installed()) {
        std::fprintf(stderr, "gnome-shell is not installed\n");
        return 1;
    }
    GnomeShellSession desktop;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    if (const auto failed = bench::log_in_with_extension(desktop, false, env); !failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    if (!desktop.open_wayland_window("pelvane-bench-window", "Bench window")) {
        std::fprintf(stderr, "no window\n%s\n", desktop.shell_log().c_str());
        return 1;
    }
    for (int i = 0; i < 60 && !activity::platform_linux::current(); ++i) {
        desktop.press_key(1);  // Escape leaves the overview the Shell opens with
        std::this_thread::sleep_for(500ms);
    }
    const int shell = desktop.shell_pid();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const auto in_process = [bus] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, std::string(session::kExtensionBusName).c_str(), std::string(session::kExtensionObjectPath).c_str(),
            std::string(session::kExtensionInterface).c_str(), "GetFocused", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    };
    std::this_thread::sleep_for(5s);  // the Shell's start-up work dies down
    const double rest = process_cpu(shell);
    std::this_thread::sleep_for(10s);
    const double shell_at_rest = (process_cpu(shell) - rest) / 10;
    const Cost floor = measure(calls, shell, shell_at_rest, in_process);
    const Cost probe = measure(calls, shell, shell_at_rest, [] { (void)activity::platform_linux::current(); });
    const Cost report = measure(calls, shell, shell_at_rest, [] { (void)session::cmd_session_info(); });
    std::printf("GNOME Shell headless, %d calls each; ms of CPU per call: agent, gdbus runs, Shell, total\n", calls);
    row("in-process GetFocused (floor)", floor, floor);
    row("probe sample (gdbus GetFocused)", probe, floor);
    row("session report (gdbus GetFocused)", report, floor);
    std::printf("Shell at rest: %.2f ms CPU/s (taken off its figures above)\n", shell_at_rest * 1e3);
    // 720 probe samples an hour while clocked in; 240 session reports while shown.
    const auto hourly = [&](double probes, double reports) { return probes * probe.total() + reports * report.total(); };
    std::printf("CPU-s an hour of these calls, clocked in: shown %.1f (gdbus %.1f), minimised %.1f (gdbus %.1f)\n",
                hourly(720, 240), 720 * probe.tools + 240 * report.tools, hourly(720, 0), 720 * probe.tools);
    std::printf("floor for the same questions in-process: shown %.2f, minimised %.2f\n", 960 * floor.total(),
                720 * floor.total());
    g_object_unref(bus);
    return 0;
}
