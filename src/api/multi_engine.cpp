#include "api/multi_engine.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace api::detail {
namespace {

template <class Handler>
class ParkedHandler final : public Completion {
public:
    explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}

    void resume() override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_)]() mutable {
            // Cleared on the caller's executor, where cancellation is emitted.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)();
        });
    }

private:
    Handler handler_;
};

}  // namespace

MultiEngine::MultiEngine() {
    init_curl_once();
    multi_.reset(curl_multi_init());
    if (!multi_) fail_init("libcurl could not create a multi handle");
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &MultiEngine::socket_callback);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &MultiEngine::timer_callback);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

MultiEngine::~MultiEngine() {
    closing_ = true;
    for (auto& [fd, entry] : sockets_) entry->descriptor.release();
    sockets_.clear();
    multi_.reset();  // closes the cached connections
}

MultiEngine::Strand MultiEngine::bind(const asio::any_io_executor& executor) {
    std::lock_guard lock(bind_mutex_);
    if (!strand_) {
        strand_.emplace(asio::make_strand(executor));
        timer_.emplace(*strand_);
    }
    return *strand_;
}

void MultiEngine::shutdown() {
    std::lock_guard lock(bind_mutex_);
    if (!strand_) return;
    asio::post(*strand_, [self = shared_from_this()] { self->drop_idle_waits(); });
}

void MultiEngine::drop_idle_waits() {
    if (!active_.empty()) return;
    for (auto& [fd, entry] : sockets_) entry->descriptor.release();
    sockets_.clear();
    timer_->cancel();
}

asio::awaitable<void> MultiEngine::run(Transfer& transfer) {
    const Strand strand = bind(co_await asio::this_coro::executor);
    transfer.id = next_transfer_id_.fetch_add(1, std::memory_order_relaxed);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &transfer, &strand](auto handler) {
            cancel_on_request(handler, strand, transfer.id);
            transfer.completion = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
            asio::post(strand, [self = shared_from_this(), t = &transfer] { self->add(t); });
        },
        asio::use_awaitable);
}

template <class Handler>
void MultiEngine::cancel_on_request(Handler& handler, const Strand& strand, std::uint64_t id) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this(), strand, id](asio::cancellation_type) {
        if (auto self = weak.lock()) asio::post(strand, [self, id] { self->abort(id); });
    });
}

void MultiEngine::add(Transfer* transfer) {
    active_.emplace(transfer->id, transfer);
    if (CURLMcode rc = curl_multi_add_handle(multi_.get(), transfer->easy.get()); rc != CURLM_OK) {
        transfer->failure = curl_multi_strerror(rc);
        finish(transfer);
    }
}

void MultiEngine::abort(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // finished before the cancellation arrived
    Transfer* transfer = it->second;
    curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    transfer->cancelled = true;
    finish(transfer);
}

void MultiEngine::finish(Transfer* transfer) {
    active_.erase(transfer->id);
    // The transfer may be gone as soon as the caller resumes: touch it no more.
    std::unique_ptr<Completion> completion = std::move(transfer->completion);
    completion->resume();
}

void MultiEngine::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, events, &running);
    collect_done();
}

void MultiEngine::collect_done() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Removing the handle invalidates the message, so copy it out first.
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        void* data = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
        curl_multi_remove_handle(multi_.get(), easy);
        auto* transfer = static_cast<Transfer*>(data);
        transfer->result = result;
        finish(transfer);
    }
}

int MultiEngine::socket_callback(CURL*, curl_socket_t fd, int what, void* engine, void*) {
    auto* self = static_cast<MultiEngine*>(engine);
    if (!self->closing_) self->watch(fd, what);
    return 0;
}

int MultiEngine::timer_callback(CURLM*, long timeout_ms, void* engine) {
    auto* self = static_cast<MultiEngine*>(engine);
    if (!self->closing_) self->schedule(timeout_ms);
    return 0;
}

void MultiEngine::watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
        forget(fd);
        return;
    }
    auto& entry = sockets_[fd];
    if (!entry) {
        entry = std::make_unique<SocketWatch>(*strand_, next_watch_id_++);
        asio::error_code ec;
        entry->descriptor.assign(fd, ec);
        if (ec) {
            // Not waitable: let curl find the fault on the socket itself.
            sockets_.erase(fd);
            asio::post(*strand_, [self = shared_from_this(), fd] { self->act(fd, CURL_CSELECT_ERR); });
            return;
        }
    }
    entry->wanted = what;
    arm(fd, *entry);
}

void MultiEngine::forget(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    it->second->descriptor.release();  // cancels its waits; curl closes the socket
    sockets_.erase(it);
}

void MultiEngine::arm(curl_socket_t fd, SocketWatch& watch) {
    using asio::posix::descriptor_base;
    if ((watch.wanted & CURL_POLL_IN) && !watch.reading) {
        watch.reading = true;
        watch.descriptor.async_wait(descriptor_base::wait_read,
                                    [self = shared_from_this(), fd, id = watch.id](const asio::error_code& ec) {
                                        self->on_ready(fd, id, CURL_CSELECT_IN, ec);
                                    });
    }
    if ((watch.wanted & CURL_POLL_OUT) && !watch.writing) {
        watch.writing = true;
        watch.descriptor.async_wait(descriptor_base::wait_write,
                                    [self = shared_from_this(), fd, id = watch.id](const asio::error_code& ec) {
                                        self->on_ready(fd, id, CURL_CSELECT_OUT, ec);
                                    });
    }
}

void MultiEngine::on_ready(curl_socket_t fd, std::uint64_t id, int event, const asio::error_code& ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->id != id) return;  // forgotten meanwhile
    SocketWatch& watch = *it->second;
    const bool reading = event == CURL_CSELECT_IN;
    (reading ? watch.reading : watch.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    if (!(watch.wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // curl lost interest
    act(fd, ec ? CURL_CSELECT_ERR : event);
    // curl may have dropped the socket, or dropped it and got the same number back.
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->id == id) arm(fd, *it->second);
}

void MultiEngine::schedule(long timeout_ms) {
    if (timeout_ms < 0) {
        timer_->cancel();
        return;
    }
    if (timeout_ms == 0) {
        // curl must not be re-entered from its own callback; a post is the
        // cheapest way out, and an extra timeout action is harmless.
        timer_->cancel();
        asio::post(*strand_, [self = shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
        return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
}

}  // namespace api::detail
