#pragma once
// A bin folder of stand-in tools placed first on PATH for the fixture's
// lifetime. Each stand-in prints what the test recorded for it and keeps a
// record of every run: its arguments and the environment it really got.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

#ifndef QUORVEL_STANDIN_TOOL
#error "QUORVEL_STANDIN_TOOL must name the stand-in tool's executable"
#endif

namespace testing_support {

struct ToolCall {
    std::vector<std::string> argv;
    nlohmann::json env;  // name -> value
    bool stdin_at_end = false;

    std::optional<std::string> env_value(const std::string& name) const {
        if (!env.contains(name)) return std::nullopt;
        return env.at(name).get<std::string>();
    }
};

class StandinTools {
public:
    StandinTools() = default;
    // Stand-ins for the child processes that are given path(); the test's
    // own PATH stays as it is, for the real tools the test itself runs.
    struct ForChildrenOnly {};
    explicit StandinTools(ForChildrenOnly) : own_path_(false) {}

    const std::filesystem::path& dir() const { return dir_.path(); }
    // The search path with the stand-ins first, for a child process of the test.
    const std::string& path() const { return search_path_; }

    // Puts a stand-in called `name` on PATH that prints `out` and exits with `status`.
    void install(const std::string& name, std::string_view out = {}, int status = 0, std::string_view err = {}) {
        const auto target = dir() / name;
        if (!std::filesystem::exists(target))
            std::filesystem::copy_file(QUORVEL_STANDIN_TOOL, target);
        write(name + ".stdout", out);
        write(name + ".stderr", err);
        write(name + ".status", std::to_string(status));
    }

    // Runs whose first argument is `first_arg` answer this way instead.
    void answer(const std::string& name, const std::string& first_arg, std::string_view out, int status) {
        write(name + "." + first_arg + ".stdout", out);
        write(name + "." + first_arg + ".status", std::to_string(status));
    }

    // From now on the stand-in waits for release() before it ends.
    void hold(const std::string& name) { write(name + ".wait", ""); }
    void release(const std::string& name) { write(name + ".release", ""); }

    // The runs recorded so far. A line without its end is a run still
    // writing it: it counts once it is whole.
    std::vector<ToolCall> calls(const std::string& name) const {
        std::vector<ToolCall> out;
        std::ifstream in(dir() / (name + ".calls"));
        std::string line;
        while (std::getline(in, line) && !in.eof()) {
            const auto j = nlohmann::json::parse(line);
            out.push_back({j.at("argv").get<std::vector<std::string>>(), j.at("env"), j.at("stdin_at_end").get<bool>()});
        }
        return out;
    }

    void forget_calls(const std::string& name) const {
        std::error_code ec;
        std::filesystem::remove(dir() / (name + ".calls"), ec);
    }

private:
    static std::string current_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    void write(const std::string& file, std::string_view text) const {
        std::ofstream out(dir() / file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    TempDir dir_;
    bool own_path_ = true;
    std::string caller_path_ = current_path();
    std::string search_path_ = dir_.path().string() + ":" + caller_path_;
    ScopedEnv path_{"PATH", (own_path_ ? search_path_ : caller_path_).c_str()};
};

// Every desktop tool the agent runs, as a stand-in that prints nothing and
// exits with 1 (a desktop where no tool finds its service) until the test
// records another answer. With these first on PATH a test never reaches the
// real tools, nor through them the desktop session it happens to run in:
// gnome-session-quit would log its developer out.
class DesktopStandins : public StandinTools {
public:
    DesktopStandins() { install_all(); }
    explicit DesktopStandins(ForChildrenOnly only) : StandinTools(only) { install_all(); }

private:
    void install_all() {
        for (const char* tool :
             {"gdbus", "gsettings", "gnome-extensions", "gnome-session-quit", "gnome-shell", "hyprctl", "swaymsg"})
            install(tool, {}, 1);
    }
};

}  // namespace testing_support
