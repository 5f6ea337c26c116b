#include "proc/system_command.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

extern char** environ;

namespace proc {
namespace {

std::string system_text(int error) { return std::strerror(error); }

bool removed(std::string_view entry) {
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    return std::find(kRemovedEnvironment.begin(), kRemovedEnvironment.end(), name) != kRemovedEnvironment.end();
}

// The child's environment, taken from the process at the moment of the start.
std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        if (!removed(*e)) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

std::vector<char*> child_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Both ends close on exec, so that a tool started meanwhile from another
// thread never holds our pipe open.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// What poll may wait, in milliseconds, before the deadline: -1 for ever.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Drains both pipes until the tool closes them or the deadline comes.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err, const Deadline& deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (passed(deadline)) return;
        if (::poll(fds, 2, poll_timeout(deadline)) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

std::optional<int> exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return exit_status(status);
}

// The tool's exit status; a tool still running at the deadline is killed
// and has none.
std::optional<int> wait_for(pid_t pid, const Deadline& deadline) {
    while (deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_status(status);
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (passed(deadline)) {
            ::kill(pid, SIGKILL);
            (void)reap(pid);
            return std::nullopt;
        }
        ::poll(nullptr, 0, std::min(poll_timeout(deadline), 10));
    }
    return reap(pid);
}

// A tool that is left to run is still our child: unless someone collects
// its status it stays a zombie until the agent exits. A thread of its own
// waits for that one child alone, so the caller never waits and no other
// child's status is taken from its owner.
void reap_when_it_ends(pid_t pid) {
    try {
        std::thread([pid] { (void)reap(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the tool runs all the same, and only its
        // exit status waits for the agent's own exit.
    }
}

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

support::Result<Output, std::string> Command::output() const {
    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return support::err(system_text(errno));
    FileActions actions;
    if (!actions.ok()) return support::err(system_text(ENOMEM));
    if (posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO) != 0)
        return support::err(system_text(ENOMEM));

    auto argv = child_argv(program_, args_);
    auto env = child_environment();
    pid_t pid = 0;
    // posix_spawnp searches the agent's own PATH and reports a failed exec
    // (missing program, no execute permission) as its result.
    const int rc = ::posix_spawnp(&pid, program_.c_str(), actions.get(), nullptr, argv.data(), env.data());
    if (rc != 0) return support::err(system_text(rc));
    out_write.reset();
    err_write.reset();

    const Deadline deadline = limit_ ? Deadline(Clock::now() + *limit_) : std::nullopt;
    Output result;
    read_both(out_read.get(), err_read.get(), result.stdout_bytes, result.stderr_bytes, deadline);
    result.exit_code = wait_for(pid, deadline);
    return result;
}

support::Status<std::string> Command::spawn() const {
    auto argv = child_argv(program_, args_);
    auto env = child_environment();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), env.data());
    if (rc != 0) return support::err(system_text(rc));
    reap_when_it_ends(pid);
    return support::ok();
}

Command system_command(std::string program) { return Command(std::move(program)); }

std::optional<std::string> find_program(std::string_view program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        std::string path(program);
        if (executable_file(path)) return path;
        return std::nullopt;
    }
    // The same default as the C library's exec functions when PATH is unset.
    const char* env_path = std::getenv("PATH");
    std::string_view search = env_path ? env_path : "/bin:/usr/bin";
    while (true) {
        const auto colon = search.find(':');
        auto dir = search.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += program;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace proc
