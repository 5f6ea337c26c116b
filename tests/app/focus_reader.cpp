/*
 * Implements FocusReader by running shell commands: the constructor asks the session bus for the
 * accessibility bus address through gdbus, then starts a Python reader on that bus and waits up to
 * 30 s for it to print READY. moves() parses each "FOCUS " line of the reader's output as JSON,
 * and comes_to() polls them until the latest move matches. When no address is found no reader
 * starts, so moves() is empty, ready() is false and describe() shows gdbus's reply.
 */
#include "tests/app/focus_reader.hpp"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace testing_support {
namespace {

// Runs the command through the shell and returns all it printed; a failed start gives an empty
// string, and the exit status is ignored.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

std::string lower(std::string t) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

}  // namespace

FocusReader::FocusReader(const std::string& session_bus, const std::filesystem::path& output_dir)
    : session_bus_(session_bus) {
    // The session bus starts the accessibility bus on demand; it is named
    // outright, or clients may follow the display's record of an older one.
    reply_ = output_of("DBUS_SESSION_BUS_ADDRESS='" + session_bus +
                       "' gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus"
                       " --method org.a11y.Bus.GetAddress 2>&1");
    // gdbus prints the returned address between single quotes, so the text between the first and
    // last quote is the address.
    const auto open = reply_.find('\''), close = reply_.rfind('\'');
    // No quote, or just one (find and rfind then meet), leaves the reader unstarted.
    if (open == std::string::npos || close <= open) return;
    a11y_bus_ = reply_.substr(open + 1, close - open - 1);
    reader_ = std::make_unique<AgentProcess>(
        "/usr/bin/python3", output_dir,
        std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", session_bus},
                                                          {"AT_SPI_BUS_ADDRESS", a11y_bus_}},
        std::vector<std::string>{QUORVEL_A11Y_FOCUS});
    // Waiting stops early if the reader exits; ready also requires it to be running, so a reader
    // that printed READY and then died is not ready.
    ready_ = eventually([&] { return reader_->stdout_text().find("READY") != std::string::npos || !reader_->running(); },
                        std::chrono::seconds(30)) &&
             reader_->running();
}

std::string FocusReader::describe() const {
    if (!reader_) return "no accessibility bus: " + reply_;
    return "focus on " + a11y_bus_ + ":\n" + reader_->stdout_text() + reader_->stderr_text();
}

std::map<std::string, std::optional<std::string>> FocusReader::program_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", session_bus_}, {"AT_SPI_BUS_ADDRESS", a11y_bus_}, {"NO_AT_BRIDGE", std::nullopt}};
}

std::vector<nlohmann::json> FocusReader::moves() const {
    std::vector<nlohmann::json> out;
    if (!reader_) return out;
    std::istringstream in(reader_->stdout_text());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("FOCUS ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(6), nullptr, false));
    return out;
}

bool FocusReader::comes_to(const std::string& role, const std::string& name, std::size_t after,
                           std::chrono::milliseconds limit) const {
    return eventually([&] {
        const auto all = moves();
        // Only a move beyond the first `after` is accepted: with after = 3 there must be at least
        // four moves, and only the latest counts.
        if (all.size() <= after) return false;
        const auto& f = all.back();
        return f.is_object() && (role.empty() || f.value("role", "") == role) &&
               lower(f.value("name", "")) == lower(name);
    }, limit);
}

}  // namespace testing_support
