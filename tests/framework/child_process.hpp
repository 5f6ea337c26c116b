#pragma once
// The application's event loop never returns, so each GUI scenario runs in a
// forked child whose output and exit code the test then inspects.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace framework_test {

using namespace std::chrono_literals;

// Generous: a cold WebKit start on a loaded machine takes seconds.
inline constexpr std::chrono::seconds kPatience = 90s;

class ChildProcess {
public:
    // Forks; the child writes its standard output and error into files under
    // `dir` and runs `body`, which is expected to end the process itself.
    ChildProcess(const std::filesystem::path& dir, const std::string& name, std::function<void()> body);
    ~ChildProcess();  // a child still running is killed
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code, or none when the child did not exit normally in time.
    std::optional<int> wait_exit(std::chrono::seconds timeout = kPatience);
    bool wait_for_output(std::string_view text, std::chrono::seconds timeout = kPatience) const;
    void kill_now();

    std::string out() const;
    std::string err() const;
    // Both streams, for failure messages.
    std::string describe() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path out_path_, err_path_;
};

// Lines written by a child scenario: unbuffered, so they survive _exit.
void report_line(const std::string& line);

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};
CommandResult run_command(const std::string& command);

// Polls `check` until it holds or the time is up.
bool eventually(const std::function<bool()>& check, std::chrono::seconds timeout = kPatience);

// The text of `text` after `key`, up to the end of that line.
std::optional<std::string> line_after(const std::string& text, std::string_view key);

}  // namespace framework_test
