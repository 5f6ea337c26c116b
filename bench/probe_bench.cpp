// One focused-window probe on X11 against the floor: a bare xcb program that
// connects and reads the same three properties (_NET_ACTIVE_WINDOW, WM_CLASS,
// _NET_WM_NAME). Runs its own window manager, window and session bus (where
// nobody owns org.gnome.Shell) on the display it is given; hyprctl and swaymsg
// are not on the search path, as on an X11 desktop.
// Run under a display:  scripts/with-desktop.sh build/release/bench/probe_bench
#include "activity/platform_linux/current.hpp"
#include "activity/platform_linux/x11_properties.hpp"
#include "session/companion_extension.hpp"

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "tests/activity/x11_desktop.hpp"

namespace {

using namespace std::string_literals;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t p, xcb_atom_t type, std::uint32_t len) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, p, type, 0, len), nullptr);
    std::string out;
    if (r) out.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return out;
}

// The floor: what any X11 lookup of the focused window must do.
void BM_BareXcbThreeProperties(benchmark::State& state) {
    for (auto _ : state) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const auto active = property(c, root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
        xcb_window_t w = 0;
        if (active.size() >= 4) std::memcpy(&w, active.data(), 4);
        benchmark::DoNotOptimize(property(c, w, atom(c, "WM_CLASS"), XCB_ATOM_STRING, (1u << 30) - 1));
        benchmark::DoNotOptimize(property(c, w, atom(c, "_NET_WM_NAME"), XCB_ATOM_ANY, (1u << 30) - 1));
        xcb_disconnect(c);
    }
}

void BM_CurrentOnX11(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(activity::platform_linux::current());
}

// The parts of one call: the in-process check that keeps gdbus from being
// started, and the X11 lookup alone.
void BM_ShellNameOwnerCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(session::bus_name_has_owner("org.gnome.Shell"));
}

void BM_X11LookupOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(activity::platform_linux::x11_focused_window());
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::PrivateBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    // The agent keeps its session-bus connection open for its whole life
    // (single-instance guard); so does the benchmark.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    activity_test::X11Desktop desktop;
    if (!desktop.ready()) return 1;
    auto window = desktop.open({activity_test::prop("WM_CLASS", "term\0Terminal\0"s),
                                activity_test::prop("_NET_WM_NAME", "~/src/pelvane")});
    if (!activity::platform_linux::current()) return 2;
    benchmark::RegisterBenchmark("BareXcbThreeProperties", BM_BareXcbThreeProperties)->Repetitions(5)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("CurrentOnX11", BM_CurrentOnX11)->Repetitions(5)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("ShellNameOwnerCheck", BM_ShellNameOwnerCheck)->Repetitions(5)->ReportAggregatesOnly();
    benchmark::RegisterBenchmark("X11LookupOnly", BM_X11LookupOnly)->Repetitions(5)->ReportAggregatesOnly();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (session) g_object_unref(session);
    return 0;
}
