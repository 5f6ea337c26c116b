// AsyncMutex lock/unlock throughput against a std::mutex baseline.
//
// Each benchmark iteration runs a fixed batch of lock/unlock pairs on the
// pool and waits for it, so wall-clock time is what counts (the benchmark
// thread itself only waits).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"

namespace {

constexpr int kBatch = 10'000;

asio::awaitable<void> async_lock_loop(runtime::AsyncMutex<long>& mutex, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        ++*guard;
    }
}

asio::awaitable<void> std_lock_loop(std::mutex& mutex, long& value, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mutex);
        ++value;
    }
    co_return;
}

// Runs `tasks` copies of a loop on the pool at once and waits for all.
template <typename MakeTask>
void run_batch(runtime::Runtime& rt, int tasks, MakeTask make_task) {
    std::vector<std::future<void>> done;
    done.reserve(tasks);
    for (int t = 0; t < tasks; ++t) done.push_back(asio::co_spawn(rt.executor(), make_task(), asio::use_future));
    for (auto& f : done) f.get();
}

void BM_AsyncMutex(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    const auto workers = static_cast<std::size_t>(state.range(1));
    runtime::Runtime rt(workers);
    runtime::AsyncMutex<long> mutex(0);
    const int rounds = kBatch / tasks;
    for (auto _ : state) run_batch(rt, tasks, [&] { return async_lock_loop(mutex, rounds); });
    state.SetItemsProcessed(state.iterations() * rounds * tasks);
}

void BM_StdMutex(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    const auto workers = static_cast<std::size_t>(state.range(1));
    runtime::Runtime rt(workers);
    std::mutex mutex;
    long value = 0;
    const int rounds = kBatch / tasks;
    for (auto _ : state) run_batch(rt, tasks, [&] { return std_lock_loop(mutex, value, rounds); });
    benchmark::DoNotOptimize(value);
    state.SetItemsProcessed(state.iterations() * rounds * tasks);
}

// Lock/unlock on the benchmark thread itself, no pool involved: the floor.
void BM_StdMutexBare(benchmark::State& state) {
    std::mutex mutex;
    long value = 0;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(++value);
    }
    state.SetItemsProcessed(state.iterations());
}

// {tasks, workers}: one task is the uncontended case; many tasks on several
// workers contend for the one lock.
void Shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tasks", "workers"});
    b->Args({1, 1});
    b->Args({16, 1});
    b->Args({16, 4});
    b->Args({64, 4});
    b->UseRealTime();
}

BENCHMARK(BM_AsyncMutex)->Apply(Shapes);
BENCHMARK(BM_StdMutex)->Apply(Shapes);
BENCHMARK(BM_StdMutexBare);

}  // namespace

BENCHMARK_MAIN();
