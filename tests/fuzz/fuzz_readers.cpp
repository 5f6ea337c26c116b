// A short random-mutation fuzzer for the readers that take outside input:
// page messages, JSON records and the token files. Starts from the raw string
// literals of the test sources given on the command line, mutates them at
// random and keeps what a reader accepted as a further starting point.
//
//   fuzz_readers [--seconds N] [--seed S] [--only TARGET] [TEST_SOURCE...]
//   fuzz_readers --list      (the targets' names, one a line)
//
// N seconds for each target (default 2); without sources, the test sources
// the build names. Exits 1 at the first broken rule,
// printing the target, the seed and the input; a crash under the sanitizers
// prints the input that was being read.
#include "tests/fuzz/mutator.hpp"
#include "tests/fuzz/seeds.hpp"
#include "tests/fuzz/targets.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    const char* name;
    std::function<fuzz::Outcome(const std::string&)> read;
};

// The input being read, for the report of a crash.
const std::string* g_current_input = nullptr;
const char* g_current_target = "";

std::string printable(const std::string& input) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(input.size(), 4096);
    for (std::size_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (shown < input.size()) out += "... (" + std::to_string(input.size()) + " bytes)";
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
void report_crash() {
    if (g_current_input)
        std::fprintf(stderr, "fuzz: crashed in %s on input: %s\n", g_current_target, printable(*g_current_input).c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    std::uint64_t seed = std::random_device{}();
    std::string only;
    bool list = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--list") {
            list = true;
        } else {
            for (auto& literal : fuzz::raw_literals_of(arg)) inputs.push_back(std::move(literal));
        }
    }
    if (inputs.empty()) {
        const std::string sources = QUORVEL_FUZZ_SEEDS;
        for (std::size_t from = 0; from <= sources.size();) {
            std::size_t to = std::min(sources.find(':', from), sources.size());
            for (auto& literal : fuzz::raw_literals_of(sources.substr(from, to - from))) inputs.push_back(std::move(literal));
            from = to + 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "fuzz: no seeds: give the test sources to start from\n");
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&report_crash);
#endif

    // The token files live in a data directory of their own, in memory where
    // possible: a disk file system flushes every truncated file on close.
    std::optional<testing_support::ScopedEnv> in_memory;
    if (std::filesystem::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
    testing_support::TempDir data;
    in_memory.reset();
    testing_support::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
    const std::vector<Target> targets = {
        {"bridge_message", fuzz::bridge_message},
        {"json_records", fuzz::json_records},
        {"token_files", [&](const std::string& input) { return fuzz::token_files(input, data.path()); }},
    };
    if (list) {
        for (const Target& target : targets) std::printf("%s\n", target.name);
        return 0;
    }

    std::printf("fuzz: seed %llu, %zu starting inputs, %.1f s per target\n", static_cast<unsigned long long>(seed),
                inputs.size(), seconds);
    for (const Target& target : targets) {
        if (!only.empty() && only != target.name) continue;
        g_current_target = target.name;
        fuzz::Mutator mutator(seed);
        std::vector<std::string> pool = inputs;
        std::size_t runs = 0, accepted = 0;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (std::size_t i = 0; i < pool.size() || Clock::now() < end; ++i) {
            // Every starting input once as it is, then mutations.
            std::string input = i < inputs.size() ? inputs[i] : mutator.mutate(pool[mutator.below(pool.size())], pool);
            g_current_input = &input;
            fuzz::Outcome outcome = target.read(input);
            g_current_input = nullptr;
            ++runs;
            if (outcome.failure) {
                std::fprintf(stderr, "fuzz: %s (seed %llu, run %zu): %s\ninput: %s\n", target.name,
                             static_cast<unsigned long long>(seed), runs, outcome.failure->c_str(),
                             printable(input).c_str());
                return 1;
            }
            if (outcome.accepted) {
                ++accepted;
                if (i >= inputs.size() && pool.size() < 20000) pool.push_back(std::move(input));
            }
            if (i >= inputs.size() && Clock::now() >= end) break;
        }
        std::printf("fuzz: %s: %zu inputs, %zu accepted, no rule broken\n", target.name, runs, accepted);
    }
    return 0;
}
