#pragma once
// Starting the process's one logger: where its files go, which records pass,
// and the single entry point that start-up calls.
#include "support/log.hpp"
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support::log {

// The current file grows past this many bytes before the next record moves it
// to a numbered name.
inline constexpr std::uintmax_t kRotateAfterBytes = 5'242'880;
// Numbered files kept besides the current one.
inline constexpr std::size_t kKeptFiles = 5;
inline constexpr std::string_view kCurrentFileName = "quorvel_rCURRENT.log";

// Which records pass: a default level plus levels for module paths, written
// as comma-separated directives "level", "path=level" or "path" (every level).
// A path covers itself and its children ("a::b" covers "a::b::c", not
// "a::bc"); the longest covering path decides. Without a bare level only
// errors pass for the paths not named.
class Filter {
public:
    static Result<Filter, std::string> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        int level;
    };

    void set(std::string_view target, int level);
    void finish();

    int default_level_ = static_cast<int>(Level::Error);
    int max_level_ = 0;
    std::vector<Directive> directives_;  // longest path first once parsed
};

// <user data dir, else the temporary dir>/com.quorvel.desktop/logs
std::filesystem::path log_dir();

// The filter variable's text; "info" when it is unset or not valid UTF-8.
std::string filter_from_environment();

// Moves a current file left by an earlier run aside and begins a fresh one in
// `dir` (which must exist); log files are owner-only (0600), older ones are
// narrowed to that. Only the first call of the process can succeed;
// after a failure nothing is ever logged. The error is the reason.
Status<std::string> start(const std::filesystem::path& dir, std::string_view filter);

// Everything start-up needs: creates the log directory (its folders private
// to the user, see support/private_files.hpp), starts the logger with the
// filter variable's text and, when that fails, says why on standard error.
// Returns the log directory.
std::filesystem::path init_from_environment();

namespace detail {

// The line a record becomes, end-of-line included.
std::string format_line(Level level, std::string_view target, const char* file, int line,
                        std::chrono::system_clock::time_point time, std::string_view message);

// Tests only: forgets the logger so the next start() begins anew. Must not
// race with logging on other threads.
void reset_for_tests();

}  // namespace detail

}  // namespace support::log
