/*
 * Parses the logging filter text and answers per-record level checks, and finds and starts the log
 * directory from the environment. Filter::parse splits the text at commas and records each
 * directive through set. It then calls finish, which orders paths longest first and caches the
 * highest level any of them allows. Filter::enabled uses that cached level to refuse most records
 * at once, then lets the first covering path decide. init_from_environment opens the private log
 * folders before handing them and the filter text to start.
 */
#include "support/log_setup.hpp"

#include "support/paths.hpp"
#include "support/private_files.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace support::log {
namespace {

// Off is 0, below Error's 1, so nothing passes. kAll is Trace's number, so every level passes.
constexpr int kOff = 0;
constexpr int kAll = static_cast<int>(Level::Trace);

// Passing both ranges to std::equal makes texts of different length unequal, so "inf" does not
// match "info".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Accepts a level name in any case. Anything else gives none, which parse then reads as a module
// path or rejects.
std::optional<int> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"off", kOff},
        {"error", static_cast<int>(Level::Error)},
        {"warn", static_cast<int>(Level::Warn)},
        {"info", static_cast<int>(Level::Info)},
        {"debug", static_cast<int>(Level::Debug)},
        {"trace", static_cast<int>(Level::Trace)},
    };
    for (const auto& [name, level] : kNames)
        if (iequals(text, name)) return level;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view path, std::string_view target) {
    if (!target.starts_with(path)) return false;
    // For path "a::b" and target "a::bc", the rest is "c", which fails the "::" check.
    return target.size() == path.size() || target.substr(path.size()).starts_with("::");
}

}  // namespace

Result<Filter, std::string> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t from = 0;
    // The condition is "<=" so that the piece after the last comma is read too. For
    // "warn,a::b=debug" the pieces are "warn" and "a::b=debug". Empty text yields one empty piece
    // and keeps the error-only default.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view directive = trim(text.substr(from, comma - from));
        from = comma + 1;
        if (directive.empty()) continue;

        const std::size_t eq = directive.find('=');
        // A bare word is a level when it names one, otherwise a path given every level.
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(directive))
                filter.default_level_ = *level;
            else
                filter.set(directive, kAll);
            continue;
        }
        const std::string_view target = trim(directive.substr(0, eq));
        const std::string_view level_text = trim(directive.substr(eq + 1));
        if (target.empty())
            return err(fmt::format("invalid log filter \"{}\": \"{}\" names no module path", text, directive));
        // "path=" names the path alone, as a bare path does.
        std::optional<int> level = level_text.empty() ? std::optional<int>(kAll) : parse_level(level_text);
        if (!level)
            return err(fmt::format("invalid log filter \"{}\": unknown level \"{}\"", text, level_text));
        filter.set(target, *level);
    }
    // Must run after every set call, since enabled relies on the longest-first order and on
    // max_level_.
    filter.finish();
    return filter;
}

void Filter::set(std::string_view target, int level) {
    // A path named again takes its last level.
    for (auto& d : directives_) {
        if (d.target == target) {
            d.level = level;
            return;
        }
    }
    directives_.push_back({std::string(target), level});
}

// Longest first makes the first covering directive the most specific one. max_level_ is the
// highest of the default and every directive; error (1) plus "a=debug" (4) gives 4.
void Filter::finish() {
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    max_level_ = default_level_;
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const int wanted = static_cast<int>(level);
    // Most records are refused here without looking at the target.
    if (wanted > max_level_) return false;
    // Default info, "a::b=trace", "a=warn": a Debug record for "a::b::c" meets "a::b" and passes
    // (4 <= 5). One for "a::x" meets "a" and is refused (4 > 2).
    for (const auto& d : directives_)
        if (covers(d.target, target)) return wanted <= d.level;
    return wanted <= default_level_;
}

namespace {

// Below the data directory: the log's own folders.
std::filesystem::path own_log_folders() { return std::filesystem::path("com.quorvel.desktop") / "logs"; }

}  // namespace

std::filesystem::path log_dir() { return paths::data_dir_or_temp() / own_log_folders(); }

std::string filter_from_environment() {
    const char* value = std::getenv(kFilterVariable);
    // Falls back to "info", not to the error-only default that an empty filter text would give.
    if (value == nullptr || !is_valid_utf8(value)) return "info";
    return value;
}

std::filesystem::path init_from_environment() {
    // Folders 0700; a link or another user's folder in their place keeps the
    // logger from starting rather than writing where someone else chose.
    auto folders = private_files::open_dir(paths::data_dir_or_temp(), own_log_folders());
    // The logger is not started here, so enabled stays false and write drops every record. The
    // caller still gets the expected directory path.
    if (!folders) {
        fmt::print(stderr, "failed to start the logger: {}\n", folders.error().text);
        return log_dir();
    }
    if (auto started = start(folders->path, filter_from_environment()); !started)
        fmt::print(stderr, "failed to start the logger: {}\n", started.error());
    // Returns the path of the folders actually opened, even when start failed.
    return folders->path;
}

}  // namespace support::log
