#include "api/http.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace api {
namespace detail {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

[[noreturn]] void fail_init(const char* why) {
    // The caller may not report exceptions anywhere visible, so the reason
    // goes to stderr before the task is stopped.
    std::fprintf(stderr, "failed to initialise the HTTP client: %s\n", why);
    throw HttpInitError(std::string("failed to initialise the HTTP client: ") + why);
}

void init_curl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) fail_init(curl_easy_strerror(result));
}

// Header values cannot carry control characters: a line break would end the
// header early and let the rest of the token pose as a header of its own.
bool holds_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// curl would guess "http://" for a URL without a scheme and send it; a base
// URL without scheme or host is a configuration fault that must reach no one.
std::optional<std::string> url_problem(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed) return "cannot parse the URL: out of memory";
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return std::string("invalid URL: ") + curl_url_strerror(rc);
    char* host = nullptr;
    const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_free(host);
    if (rc != CURLUE_OK) return "invalid URL: it names no host";
    return std::nullopt;
}

std::string describe(CURLcode code, std::string_view detail) {
    std::string text = curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (!detail.empty() && detail != text) {
        text += ": ";
        text += detail;
    }
    return text;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();  // the old head is now part of `grown`
    list.reset(grown);
    return true;
}

}  // namespace

// A suspended coroutine waiting for its transfer, with the handler type erased.
class Completion {
public:
    virtual ~Completion() = default;
    // Posts the continuation to the coroutine's own executor, never inline:
    // the engine's strand must not run the caller's code.
    virtual void resume() = 0;
};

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

// One request with everything curl reads from or writes to while it runs;
// it lives in the sending coroutine's frame, so its address is stable.
struct Transfer {
    HeaderList headers;
    std::string request_body;
    std::string response_body;
    std::shared_ptr<void> attached_body;
    char error_detail[CURL_ERROR_SIZE] = {};
    EasyHandle easy;  // after what it points into, so it goes first
    CURLcode result = CURLE_OK;
    std::optional<std::string> failure;  // set when curl never ran the transfer
    bool cancelled = false;
    std::uint64_t id = 0;
    std::unique_ptr<Completion> completion;
};

namespace {

support::Status<HttpError> add_headers(Transfer& transfer, const HttpRequest& request) {
    bool ok = true;
    if (request.bearer_token) ok = ok && append_header(transfer.headers, "Authorization: Bearer " + *request.bearer_token);
    if (request.attach_body) {
        ok = ok && append_header(transfer.headers, "Expect:");
    } else if (request.body) {
        ok = ok && append_header(transfer.headers, "Content-Type: " + request.body->content_type);
        // curl would wait for "100 Continue" before sending a large body.
        ok = ok && append_header(transfer.headers, "Expect:");
    } else if (request.method == Method::Post) {
        // An empty POST must not claim to be a form.
        ok = ok && append_header(transfer.headers, "Content-Type:");
    }
    if (!ok) return support::err(HttpError{"cannot build the request headers: out of memory"});
    return support::ok();
}

CURLcode set_method(Transfer& transfer, const HttpRequest& request) {
    CURL* easy = transfer.easy.get();
    if (request.attach_body) return CURLE_OK;  // the attached body sets the POST up
    if (request.method == Method::Get && !request.body) return curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.body) transfer.request_body = request.body->bytes;
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body.size()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request_body.data());
    if (rc == CURLE_OK && request.method == Method::Get) rc = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    return rc;
}

CURLcode set_options(Transfer& transfer, const HttpRequest& request) {
    CURL* easy = transfer.easy.get();
    const long timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count();
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    // Signals cannot be used from a multi-threaded program.
    set(CURLOPT_NOSIGNAL, 1L);
    // Verbose output would show the Authorization header.
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(transfer.error_detail));
    set(CURLOPT_WRITEFUNCTION, &append_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer.response_body));
    set(CURLOPT_HTTPHEADER, transfer.headers.get());
    if (rc == CURLE_OK) rc = set_method(transfer, request);
    return rc;
}

support::Status<HttpError> prepare(Transfer& transfer, const HttpRequest& request) {
    if (request.bearer_token && holds_control_character(*request.bearer_token))
        return support::err(HttpError{"the bearer token holds a character that cannot stand in a header value"});
    if (auto problem = url_problem(request.url)) return support::err(HttpError{std::move(*problem)});
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) return support::err(HttpError{"cannot create a transfer: out of memory"});
    if (auto headers = add_headers(transfer, request); !headers) return headers;
    if (CURLcode rc = set_options(transfer, request); rc != CURLE_OK)
        return support::err(HttpError{describe(rc, transfer.error_detail)});
    if (request.attach_body) {
        auto attached = request.attach_body(transfer.easy.get());
        if (!attached) return support::err(std::move(attached).error());
        transfer.attached_body = std::move(*attached);
    }
    return support::ok();
}

support::Result<HttpResponse, HttpError> outcome(Transfer& transfer) {
    if (transfer.cancelled) return support::err(HttpError{"the request was cancelled"});
    if (transfer.failure) return support::err(HttpError{std::move(*transfer.failure)});
    if (transfer.result != CURLE_OK) return support::err(HttpError{describe(transfer.result, transfer.error_detail)});
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 999) return support::err(HttpError{"the answer carries no valid status code"});
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(transfer.response_body)};
}

}  // namespace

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

}  // namespace detail

HttpClient::HttpClient() : engine_(std::make_shared<detail::MultiEngine>()) {}

HttpClient::~HttpClient() {
    if (engine_) engine_->shutdown();
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        if (engine_) engine_->shutdown();
        engine_ = std::move(other.engine_);
    }
    return *this;
}

asio::awaitable<support::Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
    detail::Transfer transfer;
    if (auto ready = detail::prepare(transfer, request); !ready) co_return support::err(std::move(ready).error());
    co_await engine_->run(transfer);
    co_return detail::outcome(transfer);
}

}  // namespace api
