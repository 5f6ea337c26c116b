#pragma once
// Follows the keyboard focus as a screen reader does: the accessibility bus
// of a session bus, and a reader on it that records each move of the focus.
// A program started with `program_env()` after it joins that bus.
#include "tests/app/agent_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class FocusReader {
public:
    // Starts the reader; ready() tells whether it listens.
    FocusReader(const std::string& session_bus, const std::filesystem::path& output_dir);
    bool ready() const { return ready_; }
    std::string describe() const;  // the bus, what the reader printed, its errors

    // The variables that put a program on this accessibility bus.
    std::map<std::string, std::optional<std::string>> program_env() const;

    // Each move of the focus: the node's role and name, or null when nothing had it.
    std::vector<nlohmann::json> moves() const;
    // Whether the focus comes to the node with this name (letter case aside)
    // and, unless empty, this role, by a move after the first `after` moves.
    bool comes_to(const std::string& role, const std::string& name, std::size_t after = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    std::string session_bus_, a11y_bus_, reply_;
    std::unique_ptr<AgentProcess> reader_;
    bool ready_ = false;
};

}  // namespace testing_support
