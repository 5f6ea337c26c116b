// A stand-in for a desktop tool. Copied into a test's bin folder under the
// tool's name; on every run it appends its arguments and environment as one
// JSON line to <name>.calls beside itself, waits for <name>.release when that
// is asked for, prints <name>.stdout and <name>.stderr and exits with the
// status in <name>.status (0 without one). A file <name>.<first argument>.stdout
// (or .stderr, .status) takes the place of the general one for runs whose
// first argument that is.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto dir = self.parent_path();
    const auto name = self.filename().string();
    const auto file = [&](const char* suffix) { return dir / (name + suffix); };
    const auto answer = [&](const char* suffix) {
        if (argc > 1) {
            auto specific = dir / (name + "." + argv[1] + suffix);
            if (std::filesystem::exists(specific)) return specific;
        }
        return file(suffix);
    };

    nlohmann::json call;
    call["argv"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) call["argv"].push_back(argv[i]);
    call["env"] = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        call["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    char probe;
    // Whether standard input was the null device (at its end at once).
    call["stdin_at_end"] = ::read(STDIN_FILENO, &probe, 1) == 0;
    {
        // One write on an appending descriptor: runs that overlap (a tool
        // started and left, then started again) never mix their lines, as
        // a buffered stream's several writes of a long line could.
        const std::string line = call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
        const int fd = ::open(file(".calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 125;
        ::close(fd);
    }
    // A test that ended without releasing it took its folder, and the hold,
    // along: the stand-in then ends rather than keep the test's output open.
    while (std::filesystem::exists(file(".wait")) && !std::filesystem::exists(file(".release")))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto out = slurp(answer(".stdout"));
    const auto err = slurp(answer(".stderr"));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    const auto status = slurp(answer(".status"));
    return status.empty() ? 0 : std::stoi(status);
}
