#pragma once
// The one way the agent starts a desktop tool. The child gets the agent's
// environment less the loader, toolkit, module and media variables that a
// bundled or developer build may have set for itself: a system tool built
// against the system's libraries must not pick up ours.
#include "support/result.hpp"

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// Removed from every child's environment, in this order.
inline constexpr std::array<std::string_view, 15> kRemovedEnvironment = {
    "LD_LIBRARY_PATH",  "LD_PRELOAD",      "GIO_EXTRA_MODULES",      "GIO_MODULE_DIR",
    "GTK_PATH",         "GTK_EXE_PREFIX",  "GTK_DATA_PREFIX",        "GTK_IM_MODULE_FILE",
    "GTK_MODULES",      "GDK_PIXBUF_MODULE_FILE", "GSETTINGS_SCHEMA_DIR", "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SYSTEM_PATH_1_0", "GI_TYPELIB_PATH", "PERLLIB",
};

// What a tool run to completion left behind.
struct Output {
    // The exit status when the tool exited; none when a signal ended it,
    // ours included when it outran its time limit.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return exit_code == 0; }
};

// A tool that is not started yet. Arguments go to the program as they are:
// no shell ever sees them.
class Command {
public:
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string value) {
        args_.push_back(std::move(value));
        return *this;
    }
    Command& args(std::initializer_list<std::string_view> values) {
        for (auto v : values) args_.emplace_back(v);
        return *this;
    }

    // How long output() waits before it kills the tool. A tool that waits on
    // a peer (a bus name's owner, a compositor) can wait for ever, and its
    // caller may be the thread that draws the window.
    Command& time_limit(std::chrono::milliseconds limit) {
        limit_ = limit;
        return *this;
    }

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Runs the tool to its end: standard input from the null device, standard
    // output and error captured. Without a time limit it waits as long as the
    // tool runs; a tool that outruns its limit is killed, and its output is
    // what it wrote until then, with no exit status. The error is the
    // system's text when the tool cannot be started (not found, not executable).
    support::Result<Output, std::string> output() const;

    // Starts the tool with the agent's own standard streams and leaves it:
    // it is neither waited for nor stopped.
    support::Status<std::string> spawn() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::chrono::milliseconds> limit_;
};

// A command for `program`, looked up in the search path as the shell would.
Command system_command(std::string program);

// Where the search path finds `program` as an executable file; a name with a
// slash is taken as it is. Lets a caller skip a tool that cannot be started
// without paying for a process.
std::optional<std::string> find_program(std::string_view program);

}  // namespace proc
