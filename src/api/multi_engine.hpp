#pragma once
// The multi-handle engine behind HttpClient: libcurl's multi interface with
// asio standing in for its event loop.
//
// The engine binds to the executor of the first coroutine that runs a
// transfer through it and serialises all of its curl work on a strand of that
// executor.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "api/curl_handles.hpp"
#include "api/transfer.hpp"

namespace api::detail {

// The multi handle and the asio objects that stand in for its event loop.
// Everything past bind() runs on the strand, curl's callbacks included (curl
// only calls them from inside the multi calls made there).
class MultiEngine : public std::enable_shared_from_this<MultiEngine> {
public:
    MultiEngine();
    ~MultiEngine();
    MultiEngine(const MultiEngine&) = delete;
    MultiEngine& operator=(const MultiEngine&) = delete;

    // Suspends the caller until the transfer is done or cancelled.
    asio::awaitable<void> run(Transfer& transfer);
    // Lets go of idle socket waits and the timer, so that no pending handler
    // keeps the engine alive after its client is gone.
    void shutdown();

private:
    using Strand = asio::strand<asio::any_io_executor>;

    struct SocketWatch {
        SocketWatch(const Strand& strand, std::uint64_t watch_id) : descriptor(strand), id(watch_id) {}
        asio::posix::stream_descriptor descriptor;  // released, never closed: curl owns the socket
        std::uint64_t id;                            // tells a reused descriptor number apart
        int wanted = 0;                              // CURL_POLL_* bits
        bool reading = false;
        bool writing = false;
    };

    Strand bind(const asio::any_io_executor& executor);
    template <class Handler>
    void cancel_on_request(Handler& handler, const Strand& strand, std::uint64_t id);

    void add(Transfer* transfer);
    void abort(std::uint64_t id);
    void finish(Transfer* transfer);
    void act(curl_socket_t fd, int events);
    void collect_done();
    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(curl_socket_t fd, SocketWatch& watch);
    void on_ready(curl_socket_t fd, std::uint64_t id, int event, const asio::error_code& ec);
    void schedule(long timeout_ms);
    void drop_idle_waits();

    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* engine, void* socket_data);
    static int timer_callback(CURLM* multi, long timeout_ms, void* engine);

    MultiHandle multi_;
    std::mutex bind_mutex_;
    std::optional<Strand> strand_;            // set once, under bind_mutex_
    std::optional<asio::steady_timer> timer_;  // strand only, after bind
    std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
    std::unordered_map<std::uint64_t, Transfer*> active_;
    std::atomic<std::uint64_t> next_transfer_id_{1};
    std::uint64_t next_watch_id_ = 1;
    bool closing_ = false;  // curl's callbacks during cleanup must do nothing
};

}  // namespace api::detail
