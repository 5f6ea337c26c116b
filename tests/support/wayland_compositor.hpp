#pragma once
// A real Wayland compositor of the test's own, headless: sway (wlroots) or
// KWin, each in fresh folders (runtime directory, home, configuration) with
// its own PATH and, for KWin, a private session bus. As root (CI) sway runs
// as an unprivileged user, since it refuses to run as root.
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

class WaylandCompositor {
public:
    enum class Kind { sway, kwin };

    // Starts the compositor and waits until it answers a client; started()
    // tells whether it did, why_not() why not.
    explicit WaylandCompositor(Kind kind);
    ~WaylandCompositor();  // stops what it started, by its process group
    WaylandCompositor(const WaylandCompositor&) = delete;
    WaylandCompositor& operator=(const WaylandCompositor&) = delete;

    static const char* name(Kind kind);
    // Empty when the compositor is installed; else the message to skip with.
    static std::string missing(Kind kind);

    bool started() const { return !socket_.empty(); }
    const std::string& why_not() const { return why_not_; }
    // The compositor's socket, as an absolute path: a value for WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }

    // One key pressed and released through the compositor's own input
    // route (the virtual keyboard for sway, fake input for KWin); true when
    // the compositor took it.
    bool press_key() const;

    // Stops the compositor, then starts it again in the same folders, at the
    // same socket.
    void stop();
    bool restart();

private:
    bool launch();
    int run_client(const std::vector<std::string>& argv) const;

    Kind kind_;
    TempDir root_;
    std::filesystem::path runtime_;
    std::string socket_;
    std::string why_not_;
    int pid_ = -1;
};

inline void PrintTo(WaylandCompositor::Kind kind, std::ostream* out) { *out << WaylandCompositor::name(kind); }

}  // namespace testing_support
