#pragma once
// A parked coroutine's continuation with its type erased, so one queue can
// hold the continuations of coroutines on different executors.
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

#include <memory>
#include <utility>

namespace runtime::detail {

class Wakeup {
public:
    template <typename Handler>
    explicit Wakeup(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    // Posts the continuation to its own executor; never runs it inline, so the
    // caller may still hold locks.
    void post() && {
        auto impl = std::move(impl_);
        impl->post();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };

    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post() override {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
        }
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace runtime::detail
