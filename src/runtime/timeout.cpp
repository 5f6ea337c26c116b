#include "runtime/timeout.hpp"

#include <variant>

namespace runtime {
namespace {

asio::awaitable<std::monostate> as_value(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return std::monostate{};
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> task, Clock::duration timeout) {
    const std::optional<std::monostate> finished = co_await with_timeout(as_value(std::move(task)), timeout);
    co_return finished.has_value();
}

}  // namespace runtime
