// Cost of a record the filter refuses (paid by every LOG_DEBUG in normal runs)
// and of a record that is written to the file and to standard error.
#include "support/log.hpp"
#include "support/log_setup.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace lg = support::log;

void BM_FilteredOutDebug(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        LOG_DEBUG(lg::kTimer, "tick {}", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_FilteredOutDebug);

// Standard error goes to the null device meanwhile, so the write is still
// paid for but the terminal is not flooded.
void BM_WrittenInfo(benchmark::State& state) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    int i = 0;
    for (auto _ : state) LOG_INFO(lg::kSync, "uploaded batch {} of {} records", ++i, 42);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
}
BENCHMARK(BM_WrittenInfo);

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-log-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path dir = pattern;
    if (auto started = lg::start(dir, "info"); !started) {
        std::fprintf(stderr, "failed to start the logger: %s\n", started.error().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
