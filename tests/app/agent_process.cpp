#include "tests/app/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace testing_support {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

AgentProcess::AgentProcess(const std::filesystem::path& exe, const std::filesystem::path& output_dir,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_ = output_dir / ("agent-" + tag + ".out");
    err_ = output_dir / ("agent-" + tag + ".err");

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) vars[k] = *v; else vars.erase(k);
    }
    std::vector<std::string> strings;
    for (const auto& [k, v] : vars) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{exe.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const int out_fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        setpgid(0, 0);  // its own group, so the web process children go with it
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
}

AgentProcess::~AgentProcess() { kill(); }

bool AgentProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            ::kill(-pid_, SIGKILL);  // leftovers of its group, if any
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        struct timespec ts{0, 20'000'000};
        nanosleep(&ts, nullptr);
    }
}

void AgentProcess::kill() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::milliseconds(5000));
    }
}

std::string AgentProcess::stderr_text() const { return read_text(err_); }
std::string AgentProcess::stdout_text() const { return read_text(out_); }

}  // namespace testing_support

namespace testing_support {

PrivateBus::PrivateBus() { start({"--session"}); }

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "services");
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:tmpdir=" << dir.string() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <servicedir>" << (dir / "services").string() << "</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const std::string config_arg = "--config-file=" + config.string();
    start({config_arg.c_str()});
}

void PrivateBus::start(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"dbus-daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--nofork", "--print-address=1", nullptr});
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    char buf[512];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) line.append(buf, n);
    close(fds[0]);
    address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testing_support
