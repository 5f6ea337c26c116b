// The stand-in workspace server as a process of its own, for tests that run the
// agent as another process. Prints "PORT <n>" once it listens, then serves
// until its standard input closes or it receives SIGTERM or SIGINT.
//
//   workspace_server_main [--port N] [--tls] [--email E --password P]
//                         [--log-requests] [--ignore-stdin] [--month-sessions N]
//
// --month-sessions lists N stopped sessions of half an hour each, spread over
// the current month up to now, as the recent sessions.
//
// --log-requests prints one line "REQUEST <json>" per request on stdout, with
// method, target and body, so that the test can see what the agent sent.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/workspace_server.hpp"

namespace {

struct Flags {
    testing_support::WorkspaceServer::Options options;
    std::optional<std::string> email;
    std::optional<std::string> password;
    bool log_requests = false;
    bool ignore_stdin = false;
    int month_sessions = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<Flags> parse_flags(int argc, char** argv) {
    Flags flags;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            auto port = parse_port(argv[++i]);
            if (!port) return std::nullopt;
            flags.options.port = *port;
        } else if (arg == "--email" && has_value)
            flags.email = argv[++i];
        else if (arg == "--password" && has_value)
            flags.password = argv[++i];
        else if (arg == "--tls")
            flags.options.tls = true;
        else if (arg == "--log-requests")
            flags.log_requests = true;
        else if (arg == "--ignore-stdin")
            flags.ignore_stdin = true;
        else if (arg == "--month-sessions" && has_value) {
            const std::string_view value = argv[++i];
            int n = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc() || n < 0)
                return std::nullopt;
            flags.month_sessions = n;
        }
        else
            return std::nullopt;
    }
    if (flags.email.has_value() != flags.password.has_value()) return std::nullopt;
    return flags;
}

void seed_account(testing_support::WorkspaceServer& server, const std::string& email, const std::string& password) {
    server.add_account(email, password,
                       {{"id", "user-1"},
                        {"email", email},
                        {"full_name", "Test User"},
                        {"avatar_url", nullptr},
                        {"timezone", "UTC"}},
                       {{"id", "workspace-1"}, {"name", "Test Workspace"}, {"slug", "test"}, {"role", "member"},
                        {"plan", "team"}});
}

std::string utc_text(std::time_t at) {
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

void seed_month(testing_support::WorkspaceServer& server, int count) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    const std::time_t month_start = timegm(&tm);
    auto sessions = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const std::time_t stop = now - (now - month_start) * i / std::max(count, 1);
        sessions.push_back({{"id", "month-" + std::to_string(i)},
                            {"startedAt", utc_text(std::max(month_start, stop - 1800))},
                            {"stoppedAt", utc_text(stop)},
                            {"durationSeconds", 1800},
                            {"productiveSeconds", 1500}});
    }
    server.set_time_sessions({{"data", sessions}});
}

void log_request(const testing_support::RecordedRequest& request) {
    nlohmann::json line = {{"method", request.method}, {"target", request.target}, {"body", request.body}};
    std::cout << "REQUEST " << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Turns end of input into the same signal a test would send, so that one
// sigwait covers both ways of ending.
void watch_stdin() {
    std::thread([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    auto flags = parse_flags(argc, argv);
    if (!flags) {
        std::cerr << "usage: workspace_server_main [--port N] [--tls] [--email E --password P] "
                     "[--log-requests] [--ignore-stdin]\n";
        return 2;
    }
    // Blocked before any thread starts, so every thread inherits the mask and
    // only sigwait below sees these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        testing_support::WorkspaceServer server(flags->options);
        if (flags->email) seed_account(server, *flags->email, *flags->password);
        if (flags->month_sessions > 0) seed_month(server, flags->month_sessions);
        if (flags->log_requests) server.on_request(log_request);
        std::cout << "PORT " << server.port() << std::endl;
        if (!flags->ignore_stdin) watch_stdin();
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "workspace_server_main: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
