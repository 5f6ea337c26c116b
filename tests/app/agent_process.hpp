#pragma once
// Starts the real agent executable as a child process with its own data
// directory, and watches it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class AgentProcess {
public:
    // `env` entries override (or, with an empty optional, remove) variables
    // of the test's own environment; `args` follow the program's name.
    AgentProcess(const std::filesystem::path& exe, const std::filesystem::path& output_dir,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args = {});
    ~AgentProcess();  // kills the child if it still runs
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    int pid() const { return pid_; }
    // The exit status, or none when it has not ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    void kill();
    std::string stderr_text() const;
    std::string stdout_text() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

std::string read_text(const std::filesystem::path& path);

// Polls `probe` every 50 ms until it returns true or `limit` passes.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (probe()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec ts{0, 50'000'000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace testing_support

namespace testing_support {

// A session bus of the test's own (dbus-daemon), so agents started by
// different tests never see each other's single-instance name.
class PrivateBus {
public:
    PrivateBus();
    // A bus that starts on demand only the services whose files lie in
    // `dir`/services, never one installed on the machine; its configuration
    // is written into `dir`.
    explicit PrivateBus(const std::filesystem::path& dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    void start(const std::vector<const char*>& args);

    int pid_ = -1;
    std::string address_;
};

}  // namespace testing_support
