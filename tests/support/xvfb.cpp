/*
 * Starts a private Xvfb and runs tools against it. The constructor forks Xvfb with -displayfd
 * pointing at a pipe and reads the display number Xvfb writes there to form display_, and the
 * destructor sends SIGTERM to that pid and reaps it. run() forks each tool with a copy of the
 * environment whose DISPLAY names this server and waits for its exit. Argument and environment
 * arrays are built before fork, so the child only calls dup2, exec and _exit.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace testing_support {
namespace {

// Everything the child needs is built before fork(): the test process has
// other threads, so the child may only call async-signal-safe functions.
struct Exec {
    // argp points into the strings of args_, so args_ must not change after construction; the
    // trailing nullptr ends the array as exec expects.
    explicit Exec(const std::vector<std::string>& argv) : args_(argv) {
        for (auto& a : args_) argp.push_back(a.data());
        argp.push_back(nullptr);
    }
    std::vector<std::string> args_;
    std::vector<char*> argp;
};

}  // namespace

Xvfb::Xvfb(int width, int height, int depth, std::vector<std::string> extra_args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The read end is close-on-exec, so Xvfb inherits only the write end, whose number goes in
    // -displayfd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                                     "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    Exec xvfb(argv);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execvp(xvfb.argp[0], xvfb.argp.data());
        // Reached only when exec fails; _exit skips the parent's atexit handlers and stdio
        // buffers.
        _exit(127);
    }
    close(devnull);
    // Closing the parent's copy of the write end lets read see end of file if Xvfb exits without
    // writing.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Collects characters until a newline, end of file or 10 seconds without a byte; "99\n" gives
    // display_ ":99".
    while (poll(&p, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    // Nothing to stop when fork failed or was never reached.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

int Xvfb::run(const std::vector<std::string>& argv) const {
    Exec tool(argv);
    std::vector<std::string> env_text;
    // Any inherited DISPLAY is dropped, so the one added next is the only one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
    env_text.push_back("DISPLAY=" + display_);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The tool's stdout joins the test's stderr.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvpe(tool.argp[0], tool.argp.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // A tool ended by a signal answers -1, like one that could not be waited for; a failed exec
    // shows as 127.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace testing_support
