/*
 * Runs each test scenario in a forked child whose standard output and error go to files, and adds
 * the polling and shell helpers the tests share. The constructor forks; the child redirects its
 * streams, runs the body and exits with 120 if the body ever returns. wait_exit and kill_now each
 * reap the child at most once and record it in reaped_, so the destructor's kill_now does nothing
 * for a child already collected. describe reads both files and, for a child still running, adds
 * its thread stacks from gdb.
 */
#include "tests/framework/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace framework_test {
namespace {

// Reads whatever the child has written so far; the files are read while the child may still be
// running.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void redirect(int fd, const std::filesystem::path& path) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 121 marks a stream file that could not be opened, apart from the 120 of a body
    // that returned.
    if (file < 0) _exit(121);
    dup2(file, fd);
    close(file);
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& dir, const std::string& name, std::function<void()> body)
    : out_path_(dir / (name + ".out")), err_path_(dir / (name + ".err")) {
    // Flushed before forking so output buffered in the parent is not written a second time by the
    // child's copy of the buffers.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A hung child is described by its stacks, read by a debugger the
        // test starts: not this process's ancestor, so it needs leave.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        // Set for the test program only (see tests/CMakeLists.txt): the web
        // processes the child starts get the engine's own allocator.
        unsetenv("Malloc");
        redirect(STDOUT_FILENO, out_path_);
        redirect(STDERR_FILENO, err_path_);
        body();
        std::fflush(nullptr);
        _exit(120);  // the scenario should have ended the process itself
    }
}

ChildProcess::~ChildProcess() { kill_now(); }

void ChildProcess::kill_now() {
    // Nothing to do when the fork never happened or the child was already reaped.
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::seconds timeout) {
    int status = 0;
    bool exited = eventually(
        [&] {
            if (reaped_) return true;
            if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
            return reaped_;
        },
        timeout);
    // No value both on timeout and when a signal ended the child, such as kill_now's SIGKILL.
    if (!exited || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::seconds timeout) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }
std::string ChildProcess::describe() const {
    std::string text = "--- stdout:\n" + out() + "\n--- stderr:\n" + err();
    siginfo_t ended{};
    // WNOWAIT only peeks and leaves the status for wait_exit; si_pid stays 0 while no child has
    // ended.
    bool running = pid_ > 0 && !reaped_ &&
                   waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
    if (running) {
        // Still running past its time: where it waits says why.
        auto stacks = run_command("gdb -p " + std::to_string(pid_) +
                                  " -batch -nx -ex 'set print thread-events off' -ex 'thread apply all bt 25' 2>&1"
                                  " | grep -E '^(Thread|#)'");
        text += "\n--- still running; its threads:\n" + stacks.output;
    }
    return text;
}

void report_line(const std::string& line) {
    // One write followed by a flush, so the line reaches the file whole even if _exit follows.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    // -1 also when popen failed or the shell was ended by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool eventually(const std::function<bool()>& check, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The check runs before the deadline test, so a zero timeout still checks once, and the
        // last check may come up to 50 ms after the deadline.
        if (check()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<std::string> line_after(const std::string& text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    // Only the first match counts: for "A 1\nREPORT {}\n" and key "REPORT " the result is "{}".
    at += key.size();
    auto end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace framework_test
