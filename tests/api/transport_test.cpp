// The HTTP layer under the client: TLS verification, the 30-second limit,
// the limit on an answer's body, cancellation, and requests that wait without
// holding a worker.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/api/api_env.hpp"

namespace {

using namespace api_testing;
using namespace std::chrono_literals;
using api::Method;
using Clock = std::chrono::steady_clock;

asio::awaitable<ApiResult<json>> request_via(api::ApiClient& client, std::string path) {
    co_return co_await client.request<json>(Method::Get, std::move(path));
}

asio::awaitable<void> tick_until(const std::atomic<bool>& stop, std::atomic<int>& ticks) {
    runtime::PeriodicTimer timer(co_await asio::this_coro::executor, 50ms);
    while (!stop) {
        co_await timer.tick();
        ++ticks;
    }
}

class TransportTest : public ApiTest {};

TEST_F(TransportTest, ASelfSignedCertificateIsRefused) {
    WorkspaceServer tls(WorkspaceServer::Options{.tls = true});
    ASSERT_EQ(tls.base_url().rfind("https://127.0.0.1:", 0), 0u);
    const auto result = run(request_once<json>(tls.base_url(), Method::Get, "/desktop/sync", "tok-secret"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
    EXPECT_EQ(text_of(result).rfind("network error: ", 0), 0u) << text_of(result);
    EXPECT_EQ(text_of(result).find("tok-secret"), std::string::npos);
    EXPECT_TRUE(tls.requests().empty());
}

TEST_F(TransportTest, NoAnswerWithin30SecondsIsANetworkErrorAndNoRenewal) {
    server_.add_account("a@example.com", "pw", json::object(), json::object());
    const auto pair = *server_.issue_tokens("a@example.com");
    state::AuthState signed_in;
    signed_in.access_token = pair.access_token;
    signed_in.refresh_token = pair.refresh_token;
    set_state(signed_in);
    server_.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::delay(50s));

    const auto started = Clock::now();
    const auto result = authed(Method::Get, "/desktop/sync");
    const auto waited = Clock::now() - started;

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
    EXPECT_EQ(text_of(result).find(pair.access_token), std::string::npos) << text_of(result);
    EXPECT_GT(waited, 25s);
    EXPECT_LT(waited, 45s);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// On a single worker, a request that held its thread while waiting would
// serialise twenty 2-second answers into 40 seconds and starve the ticker.
struct InFlightCase {
    const char* name;
    bool shared_client;
};

void PrintTo(const InFlightCase& c, std::ostream* out) { *out << c.name; }

class InFlightTest : public TransportTest, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(InFlightTest, WaitingRequestsHoldNoWorker) {
    constexpr int kRequests = 20;
    server_.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::raw_body(R"({"data":{"ok":true}})").after(2s));
    runtime::Runtime one(1);
    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
    auto ticker = asio::co_spawn(one.executor(), tick_until(stop, ticks), asio::use_future);
    std::optional<api::ApiClient> shared;
    if (GetParam().shared_client) shared.emplace(server_.base_url());

    const auto started = Clock::now();
    const int ticks_before = ticks;
    std::vector<std::future<std::optional<ApiResult<json>>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        auto task = shared ? request_via(*shared, "/desktop/sync")
                           : request_once<json>(server_.base_url(), Method::Get, "/desktop/sync");
        answers.push_back(asio::co_spawn(one.executor(), runtime_test::boxed(std::move(task)), asio::use_future));
    }
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_until(started + 60s), std::future_status::ready);
        const auto result = *answer.get();
        ASSERT_TRUE(result) << text_of(result);
        EXPECT_EQ(*result, json({{"ok", true}}));
    }
    const auto elapsed = Clock::now() - started;
    const int ticks_during = ticks - ticks_before;
    stop = true;
    ASSERT_EQ(ticker.wait_for(10s), std::future_status::ready);

    EXPECT_LT(elapsed, 20s);
    EXPECT_GE(ticks_during, 5);
    EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kRequests));
}

INSTANTIATE_TEST_SUITE_P(Clients, InFlightTest,
                         ::testing::Values(InFlightCase{"OwnClientEach", false}, InFlightCase{"OneSharedClient", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One client used by many tasks at once on several workers: its curl work
// must stay serialised, and every request must complete exactly once.
TEST_F(TransportTest, OneClientServesManyTasksOnSeveralWorkers) {
    constexpr int kRequests = 60;
    runtime::Runtime pool(4);
    api::ApiClient client(server_.base_url());
    std::vector<std::future<std::optional<ApiResult<json>>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        const std::string path = "/time-sessions?n=" + std::to_string(i);
        server_.fail(Endpoint::exact("GET", "/time-sessions"),
                     Failure::raw_body(json({{"data", i}}).dump()).after(std::chrono::milliseconds(i % 7)).times(1));
        answers.push_back(asio::co_spawn(pool.executor(), runtime_test::boxed(request_via(client, path)), asio::use_future));
    }
    std::vector<int> seen;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
        const auto result = *answer.get();
        ASSERT_TRUE(result) << text_of(result);
        seen.push_back(result->get<int>());
    }
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i], i);
}

// A broken proxy's answer whose body never ends: reading stops at the limit,
// long before the time-out, as a network error that says why, and the client
// has taken in no more than the limit and what the sockets buffer beyond it.
TEST_F(TransportTest, AnEndlessBodyStopsAtTheLimitAsANetworkError) {
    constexpr std::uint64_t kBufferedSlack = 64 * 1024 * 1024;
    const std::pair<const char*, Failure> framings[] = {
        {"chunked", Failure::endless_chunked_body()},
        {"huge Content-Length", Failure::endless_sized_body()},
    };
    for (const auto& [name, failure] : framings) {
        SCOPED_TRACE(name);
        server_.reset_failures();
        server_.fail(Endpoint::exact("GET", "/desktop/sync"), failure);
        const std::uint64_t before = server_.endless_bytes_sent();

        const auto result = request(Method::Get, "/desktop/sync");

        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<api::ApiError::Network>()) << text_of(result);
        EXPECT_EQ(text_of(result),
                  "network error: the answer's body is larger than 67108864 bytes; reading stopped there");
        ASSERT_TRUE(server_.wait_for_endless_answers_to_end(60s)) << "the server streams on after the client went";
        const std::uint64_t sent = server_.endless_bytes_sent() - before;
        EXPECT_GE(sent, api::kMaxResponseBody);
        EXPECT_LT(sent, api::kMaxResponseBody + kBufferedSlack);
    }
}

asio::awaitable<std::optional<ApiResult<json>>> abandon_then_reuse(api::ApiClient& client,
                                                                   ApiResult<json>& second) {
    auto first = co_await runtime::with_timeout(client.request<json>(Method::Get, "/desktop/sync"), 300ms);
    second = co_await client.request<json>(Method::Get, "/time-sessions");
    co_return first;
}

TEST_F(TransportTest, AnAbandonedRequestLeavesItsClientUsable) {
    server_.fail(Endpoint::exact("GET", "/desktop/sync"), Failure::raw_body(R"({"data":1})").after(20s));
    server_.fail(Endpoint::exact("GET", "/time-sessions"), Failure::raw_body(R"({"data":2})"));
    api::ApiClient client(server_.base_url());
    ApiResult<json> second = support::err(api::ApiError::NotSignedIn{});

    const auto started = Clock::now();
    const auto first = run(abandon_then_reuse(client, second));
    EXPECT_LT(Clock::now() - started, 10s);

    EXPECT_FALSE(first.has_value());
    ASSERT_TRUE(second) << text_of(second);
    EXPECT_EQ(*second, json(2));
}

}  // namespace
