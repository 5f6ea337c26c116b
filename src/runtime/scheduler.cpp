#include "runtime/scheduler.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "support/log.hpp"

namespace runtime {
namespace {

// Handlers run on pool threads, so write with a single stdio call: records
// from several workers must not interleave mid-line. The log gets the same
// report, since stderr is seen by no one once the agent runs from the desktop.
void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "runtime: a spawned task ended with an exception: %s\n", e.what());
        LOG_ERROR(support::log::kCore, "A background task ended with an exception: {}", e.what());
    } catch (...) {
        std::fprintf(stderr, "runtime: a spawned task ended with an unknown exception\n");
        LOG_ERROR(support::log::kCore, "A background task ended with an unknown exception.");
    }
}

}  // namespace

std::size_t default_worker_count() noexcept {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

Runtime::Runtime() : Runtime(default_worker_count()) {}

Runtime::Runtime(std::size_t workers) : workers_(std::max<std::size_t>(1, workers)), pool_(workers_) {}

Runtime::~Runtime() {
    // Without stop() join() would wait for work that never ends (endless
    // periodic tasks); suspended coroutines are destroyed with the pool.
    pool_.stop();
    pool_.join();
}

asio::any_io_executor Runtime::executor() noexcept { return pool_.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(pool_, std::move(task), [](std::exception_ptr error) { report_task_failure(error); });
}

}  // namespace runtime
