#include "api/http.hpp"

#include <utility>

#include "api/multi_engine.hpp"
#include "api/transfer.hpp"

namespace api {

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
    Transfer transfer;
    if (auto ready = prepare(transfer, request); !ready) co_return support::pass_error(ready);
    auto response = co_await perform(transfer);
    co_return response;
}

asio::awaitable<support::Result<HttpResponse, HttpError>> HttpClient::perform(Transfer& transfer) {
    co_await engine_->run(transfer);
    co_return outcome(transfer);
}

}  // namespace api
