#include "tests/screenshot/child_memory.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace screenshot_test {
namespace {

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ChildRun run_in_child(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        // The peak starts from what the child holds now, not from the
        // parent's past peak ("5" resets it).
        if (const int clear = open("/proc/self/clear_refs", O_WRONLY); clear >= 0) {
            write_all(clear, "5");
            close(clear);
        }
        const long before = peak_kib();
        const std::string text = work();
        write_all(fds[1], std::to_string(peak_kib() - before) + "\n" + text);
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    const auto line_end = answer.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line_end == std::string::npos) return run;
    run.reported = true;
    run.peak_growth_kib = std::stol(answer.substr(0, line_end));
    run.text = answer.substr(line_end + 1);
    return run;
}

}  // namespace screenshot_test
