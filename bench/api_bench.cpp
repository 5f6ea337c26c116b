// Authenticated round trips per second through ApiClient against the
// loopback workspace server, with a plain libcurl easy-handle loop sending
// the same GET as the baseline.
//
// Each benchmark iteration is a batch of sequential round trips, so the
// hand-off between the benchmark thread and the pool is paid once per batch.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/workspace_server.hpp"

namespace {

constexpr int kBatch = 100;
constexpr const char* kPath = "/desktop/sync";

struct Fixture {
    Fixture() {
        server.add_account("bench@example.com", "pw", nlohmann::json{{"id", "u"}}, nlohmann::json{{"id", "w"}});
        tokens = *server.issue_tokens("bench@example.com");
    }
    testing_support::WorkspaceServer server;
    testing_support::TokenPair tokens;
};

// Token files are written only on a renewal, which a valid token never
// triggers, so the benchmark leaves the user's data directory alone.
asio::awaitable<int> authed_batch(std::string base_url, runtime::AsyncMutex<state::AuthState>& auth, bool fresh_client) {
    int ok = 0;
    std::optional<api::ApiClient> client;
    for (int i = 0; i < kBatch; ++i) {
        if (fresh_client || !client) client.emplace(base_url);
        auto result = co_await auth::authed<nlohmann::json>(*client, auth, api::Method::Get, std::string(kPath));
        if (result) ++ok;
    }
    co_return ok;
}

void run_authed(benchmark::State& state, bool fresh_client) {
    Fixture fixture;
    state::AuthState signed_in;
    signed_in.access_token = fixture.tokens.access_token;
    signed_in.refresh_token = fixture.tokens.refresh_token;
    runtime::AsyncMutex<state::AuthState> auth(std::move(signed_in));
    runtime::Runtime rt(2);
    for (auto _ : state) {
        auto done = asio::co_spawn(rt.executor(), authed_batch(fixture.server.base_url(), auth, fresh_client),
                                   asio::use_future);
        if (done.get() != kBatch) {
            state.SkipWithError("a round trip failed");
            break;
        }
        fixture.server.clear_requests();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ApiClientAuthed(benchmark::State& state) { run_authed(state, false); }
void BM_ApiClientAuthedFreshClientEach(benchmark::State& state) { run_authed(state, true); }

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The body is kept in memory as ApiClient keeps it.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

void BM_CurlEasyLoop(benchmark::State& state) {
    Fixture fixture;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, ("Authorization: Bearer " + fixture.tokens.access_token).c_str()));
    const std::string url = fixture.server.base_url() + "/v1" + kPath;
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            body.clear();
            long status = 0;
            if (curl_easy_perform(easy.get()) != CURLE_OK ||
                curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
                state.SkipWithError("a round trip failed");
                return;
            }
        }
        fixture.server.clear_requests();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_ApiClientAuthed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiClientAuthedFreshClientEach)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
