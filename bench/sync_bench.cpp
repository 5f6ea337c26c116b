// The upload loop's drain and the workspace load, each beside a plain
// baseline measured in the same run.
//
// Drain: 10,000 pending session rows (half of them stops of sessions the
// server knows, half one-session syncs) and 10,000 activity batches shipped
// to the loopback test server by one upload pass, against a plain loop that
// reads the same rows, sends the same requests through one libcurl easy
// handle (one reused connection) and marks each row with the same UPDATE,
// each in its own transaction. Goal: within 1.3x of the baseline.
//
// Every marking is its own transaction, so on a disk the drain is bound by
// its fsyncs (both sides alike); TMPDIR=/dev/shm shows what the code costs.
//
// Workspace: a 1 MB answer of /desktop/sync (5,000 projects, 20,000 tasks),
// from the whole body in memory to the answer text the page bridge sends,
// against a plain nlohmann parse and dump of the same body. Goal: within 2x.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <curl/curl.h>

#include "bench/curl_easy.hpp"
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "framework/bridge_protocol.hpp"
#include "runtime/runtime.hpp"
#include "support/log_setup.hpp"
#include "sync/upload_loop.hpp"
#include "sync/workspace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/workspace_server.hpp"

namespace {

constexpr int kSessions = 10'000;
constexpr int kBatches = 10'000;
// Every pass, the agent's and the plain loop's, must ship exactly this many rows (20,000) or its
// benchmark is skipped.
constexpr int kRows = kSessions + kBatches;

// One home for the whole run: the agent's log goes there, at its usual level.
struct BenchHome {
    // The variables are set before the log is initialised, so the agent's log lands in the
    // temporary home. Proxy variables are removed because libcurl reads them, and a proxy would
    // sit between both drains and the loopback server.
    BenchHome() {
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
        support::log::init_from_environment();
    }
    testing_support::TempDir dir;
};
// A function-local static: the first call, made at the start of each benchmark that needs it, sets
// the environment once. The folder lives until the program exits.
BenchHome& home() {
    static BenchHome h;
    return h;
}

// Registers one account on the loopback server and keeps the tokens issued for it, which both
// drains send as the signed-in user.
struct Server {
    Server() {
        server.add_account("bench@example.com", "pw", nlohmann::json{{"id", "u"}}, nlohmann::json{{"id", "w"}});
        tokens = *server.issue_tokens("bench@example.com");
    }
    testing_support::WorkspaceServer server;
    testing_support::TokenPair tokens;
};

// Any SQL error here aborts the run, since the drains are only comparable when seeding succeeded.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        std::abort();
    }
}

// A fresh database holding the pending rows, written in one transaction.
std::filesystem::path seed_database(int round) {
    // The round number gives each iteration a new file; a leftover file of the same name is
    // removed first.
    const auto file = home().dir.path() / ("drain-" + std::to_string(round) + ".db");
    std::filesystem::remove(file);
    { auto created = storage::LocalStore::open(file); }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // One transaction around all 20,000 inserts keeps seeding from paying a commit per row.
    exec(db, "BEGIN");
    sqlite3_stmt* session = nullptr;
    // The positional VALUES list follows the table's column order. synced_at is NULL so each row
    // is pending, and ?2 fills server_id.
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions VALUES (?1, '2024-05-01T09:00:00+00:00', '2024-05-01T10:00:00+00:00', "
                       "3600, 'project-1', 'task-1', 60, 3540, NULL, ?2)",
                       -1, &session, nullptr);
    for (int i = 0; i < kSessions; ++i) {
        const std::string id = "9b1deb4d-3b7d-4bad-9bdd-" + std::to_string(100000000000 + i);
        const std::string server_id = "srv-" + std::to_string(i);
        sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // Even rows get a server id and odd rows get NULL, which gives 5,000 of each. For example,
        // i = 4 is stored with "srv-4" and i = 5 with none.
        if (i % 2 == 0)
            sqlite3_bind_text(session, 2, server_id.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(session, 2);
        sqlite3_step(session);
        // Reset lets the one prepared statement run again; both parameters are rebound on every
        // pass, so no old value carries over.
        sqlite3_reset(session);
    }
    sqlite3_finalize(session);
    sqlite3_stmt* batch = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO activity_batches VALUES (?1, 'user-1', 'srv-1', "
                       "'[{\"app_name\":\"Code\",\"window_title\":\"main.cpp - pelvane\",\"started_at\":"
                       "\"2024-05-01T09:00:00+00:00\",\"ended_at\":\"2024-05-01T09:00:35+00:00\","
                       "\"duration_seconds\":35}]', '2024-05-01T09:00:35+00:00', NULL)",
                       -1, &batch, nullptr);
    // Every batch has the same payload, session and user; only the id differs, from "b-0" to
    // "b-9999", and synced_at is NULL so all are pending.
    for (int i = 0; i < kBatches; ++i) {
        const std::string id = "b-" + std::to_string(i);
        sqlite3_bind_text(batch, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(batch);
        sqlite3_reset(batch);
    }
    sqlite3_finalize(batch);
    exec(db, "COMMIT");
    sqlite3_close(db);
    return file;
}

// The pass runs on a worker pool of state.range(0) workers.
void BM_DrainUploadPass(benchmark::State& state) {
    home();
    Server fixture;
    // The worker count comes from the registration below: 1 and 8.
    runtime::Runtime rt(static_cast<std::size_t>(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        // Seeding and building the app state stay outside the timing, so only the pass itself is
        // measured.
        state.PauseTiming();
        const auto file = seed_database(round++);
        state::AuthState signed_in;
        signed_in.access_token = fixture.tokens.access_token;
        signed_in.refresh_token = fixture.tokens.refresh_token;
        signed_in.device_id = "device-1";
        // The state is built positionally around a store opened on this round's fresh file.
        std::shared_ptr<state::AppState> app(new state::AppState{
            fixture.server.base_url(), runtime::AsyncMutex<state::AuthState>(std::move(signed_in)),
            runtime::AsyncMutex<state::TimerState>(), storage::LocalStore::open(file).value(),
            std::make_shared<runtime::AsyncMutex<state::RetryFrames>>(), runtime::AsyncMutex<state::ScreenshotPolicy>(),
            runtime::AsyncMutex<std::vector<storage::PendingSession>>()});
        fixture.server.clear_requests();
        state.ResumeTiming();

        // use_future hands back a future for the coroutine's result; get() blocks this thread
        // until the pass finishes on the pool and rethrows anything it threw.
        auto done = asio::co_spawn(rt.executor(), sync_::upload_pass(*app), asio::use_future);
        const auto counts = done.get();
        // A pass that failed or shipped fewer than all rows ends the benchmark rather than timing
        // a partial drain.
        if (!counts || counts->sessions + counts->activity != kRows) {
            state.SkipWithError("the pass did not ship every row");
            break;
        }
    }
    // kIsRate divides by the elapsed time: with one iteration, 20,000 rows in 2 s reads as 10,000
    // rows_per_s.
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                      benchmark::Counter::kIsRate);
}

using bench_curl::EasyDeleter;
using bench_curl::keep;
using bench_curl::SlistDeleter;

// The same rows, requests and markings, written plainly.
class PlainDrain {
public:
    PlainDrain(const Server& fixture, const std::filesystem::path& file) : base_(fixture.server.base_url() + "/v1") {
        sqlite3_open(file.c_str(), &db_);
        sqlite3_prepare_v2(db_, "UPDATE sessions SET synced_at = ?1, server_id = ?2 WHERE local_id = ?3", -1,
                           &mark_session_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE activity_batches SET synced_at = ?1 WHERE local_id = ?2", -1, &mark_batch_,
                           nullptr);
        headers_.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + fixture.tokens.access_token).c_str()));
        // The existing list is released into curl_slist_append, which appends to it and returns
        // its head. reset takes that head back, so the handle is given the complete two-header
        // list.
        headers_.reset(curl_slist_append(headers_.release(), "Content-Type: application/json"));
        curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
        // NOSIGNAL keeps libcurl from using signals for its timeouts.
        curl_easy_setopt(easy_.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, 30000L);
        // Response bytes go to keep with answer_ as its data pointer; post clears answer_ before
        // each request.
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, &answer_);
    }
    ~PlainDrain() {
        sqlite3_finalize(mark_session_);
        sqlite3_finalize(mark_batch_);
        sqlite3_close(db_);
    }

    // Each table's pending rows are read into memory before any is posted, so the SELECT is
    // finalized before the UPDATEs change the rows it filters on. Returns how many rows were both
    // posted and marked.
    int run() {
        int shipped = 0;
        struct Session {
            std::string id;
            nlohmann::json row;
            std::optional<std::string> server_id;
        };
        std::vector<Session> sessions;
        // Column 7 of this query is server_id; active_seconds is not read because neither request
        // body sends it.
        each("SELECT local_id, started_at, stopped_at, duration_seconds, project_id, task_id, idle_seconds, "
             "server_id FROM sessions WHERE synced_at IS NULL AND stopped_at IS NOT NULL",
             [&](sqlite3_stmt* st) {
                 Session s{text(st, 0), {}, std::nullopt};
                 if (sqlite3_column_type(st, 7) != SQLITE_NULL) s.server_id = text(st, 7);
                 s.row = {{"started_at", text(st, 1)}, {"stopped_at", text(st, 2)},
                          {"duration_seconds", sqlite3_column_int64(st, 3)}, {"project_id", text(st, 4)},
                          {"task_id", text(st, 5)}, {"idle_seconds", sqlite3_column_int64(st, 6)}};
                 sessions.push_back(std::move(s));
             });
        for (const auto& s : sessions) {
            nlohmann::json body;
            std::string url;
            // A row with a server id is posted as a stop of that session. A row without one is
            // sent as a one-element sync list keyed by its local id.
            if (s.server_id) {
                url = base_ + "/time-sessions/" + *s.server_id + "/stop";
                body = {{"duration_seconds", s.row["duration_seconds"]}, {"idle_seconds", s.row["idle_seconds"]},
                        {"stopped_at", s.row["stopped_at"]}};
            } else {
                url = base_ + "/time-sessions/sync";
                nlohmann::json one = {{"duration_seconds", s.row["duration_seconds"]}, {"id", s.id},
                                      {"is_billable", true}, {"project_id", s.row["project_id"]},
                                      {"started_at", s.row["started_at"]}, {"stopped_at", s.row["stopped_at"]},
                                      {"task_id", s.row["task_id"]}};
                body = {{"sessions", nlohmann::json::array({std::move(one)})}};
            }
            // A failed post leaves the row unmarked and uncounted, so run returns less than kRows
            // and the benchmark is skipped.
            if (!post(url, body.dump())) continue;
            const std::string now = now_text();
            // Stopped rows keep their server id; synced rows store their local id, matching the id
            // sent in their body.
            const std::string server_id = s.server_id.value_or(s.id);
            sqlite3_bind_text(mark_session_, 1, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(mark_session_, 2, server_id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(mark_session_, 3, s.id.c_str(), -1, SQLITE_TRANSIENT);
            // With no BEGIN around it, each step commits on its own, making one transaction per
            // marking.
            sqlite3_step(mark_session_);
            sqlite3_reset(mark_session_);
            ++shipped;
        }
        std::vector<std::pair<std::string, nlohmann::json>> batches;
        each("SELECT local_id, session_id, payload FROM activity_batches WHERE synced_at IS NULL",
             [&](sqlite3_stmt* st) {
                 // The stored payload text is parsed into app_usage; parse throws on text that is
                 // not JSON.
                 batches.emplace_back(text(st, 0), nlohmann::json{{"session_id", text(st, 1)},
                                                                  {"app_usage", nlohmann::json::parse(text(st, 2))}});
             });
        for (auto& [id, batch] : batches) {
            batch["activity_logs"] = nlohmann::json::array();
            batch["device_id"] = "device-1";
            if (!post(base_ + "/activity/batch", batch.dump())) continue;
            const std::string now = now_text();
            sqlite3_bind_text(mark_batch_, 1, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(mark_batch_, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(mark_batch_);
            sqlite3_reset(mark_batch_);
            ++shipped;
        }
        return shipped;
    }

private:
    // Calls on_row for each result row and finalizes the statement afterwards; the statement
    // pointer is valid only during each call.
    template <class F>
    void each(const char* sql, F on_row) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) on_row(st);
        sqlite3_finalize(st);
    }
    // Reads a column as text. Callers use it only on columns the seed fills, and check server_id
    // for NULL first.
    static std::string text(sqlite3_stmt* st, int i) { return reinterpret_cast<const char*>(sqlite3_column_text(st, i)); }
    // UTC to the second: the pattern yields 25 characters, which with the terminator fit the
    // 40-byte buffer.
    static std::string now_text() {
        char out[40];
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        return out;
    }
    // A post counts as shipped only when the transfer finished, the status is 2xx and the body is
    // a JSON object with a non-null "data". Parsing without exceptions turns bad text into a
    // discarded value, which is_object rejects.
    bool post(const std::string& url, const std::string& body) {
        answer_.clear();
        curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
        // libcurl does not copy POSTFIELDS, so the body must stay alive until perform returns; it
        // does, because it is the caller's string.
        curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long status = 0;
        if (curl_easy_perform(easy_.get()) != CURLE_OK) return false;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return false;
        const auto envelope = nlohmann::json::parse(answer_, nullptr, false);
        return envelope.is_object() && envelope.contains("data") && !envelope["data"].is_null();
    }

    std::string base_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* mark_session_ = nullptr;
    sqlite3_stmt* mark_batch_ = nullptr;
    // One easy handle serves every post, so libcurl can keep reusing a single connection.
    std::unique_ptr<CURL, EasyDeleter> easy_{curl_easy_init()};
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    std::string answer_;
};

void BM_DrainPlainCurlSqlite(benchmark::State& state) {
    home();
    // libcurl's global setup has to come before the easy handle that PlainDrain creates.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Server fixture;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = seed_database(round++);
        fixture.server.clear_requests();
        state.ResumeTiming();
        // Construction is inside the timed part, so opening the file and preparing the two UPDATEs
        // count toward the plain loop.
        PlainDrain drain(fixture, file);
        if (drain.run() != kRows) {
            state.SkipWithError("the plain loop did not ship every row");
            break;
        }
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                      benchmark::Counter::kIsRate);
}

// The envelope of a 1 MB workspace answer.
const std::string& workspace_answer() {
    // Built on the first call and kept for the life of the program. Each project gets four tasks:
    // task i points at project i / 4, so task 13 belongs to project-3.
    static const std::string body = [] {
        nlohmann::json projects = nlohmann::json::array(), tasks = nlohmann::json::array();
        for (int i = 0; i < 5'000; ++i)
            projects.push_back({{"id", "project-" + std::to_string(i)}, {"name", "Project number " + std::to_string(i)},
                                {"color", "#3366ff"}});
        for (int i = 0; i < 20'000; ++i)
            tasks.push_back({{"id", "task-" + std::to_string(i)}, {"title", "Task " + std::to_string(i)},
                             {"projectId", "project-" + std::to_string(i / 4)}});
        nlohmann::json data = {{"projects", std::move(projects)},
                               {"tasks", std::move(tasks)},
                               {"screenshot_policy", {{"enabled", true}, {"interval_min", 300}, {"interval_max", 900}}}};
        // The envelope carries success, data and a null error, and is dumped once to a string.
        return nlohmann::json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}}.dump();
    }();
    return body;
}

// What follows the body's last byte in cmd_sync_workspace and the dispatcher:
// the envelope read, the policy taken from the data, and the page's answer text.
void BM_SyncWorkspaceAnswer(benchmark::State& state) {
    // The response is built once; only the envelope read, the policy and the answer text are
    // repeated.
    const api::HttpResponse response{200, workspace_answer()};
    state::ScreenshotPolicy stored;
    for (auto _ : state) {
        auto data = api::detail::read_answer<nlohmann::ordered_json>(response);
        if (!data) {
            state.SkipWithError("unreadable answer");
            break;
        }
        // The policy is copied out on each pass, and stored goes to DoNotOptimize after the loop
        // so the copy cannot be dropped.
        if (auto policy = sync_::screenshot_policy_from(*data)) stored = *policy;
        std::string text = framework::detail::answer_value(*data);
        benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(stored);
    // Bytes processed over the 1 MB body turns the timing into a throughput figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.body.size()));
}

void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& body = workspace_answer();
    for (auto _ : state) {
        // The baseline parses the whole body and dumps only "data", the same part the answer text
        // is built from.
        auto value = nlohmann::json::parse(body);
        std::string text = value["data"].dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}  // namespace

// The drains run one iteration per repetition, since each iteration seeds 20,000 rows, and they
// measure wall time because the pass runs on other threads. Each drain gets two repetitions, and
// the agent's pass runs with 1 and with 8 workers.
BENCHMARK(BM_DrainUploadPass)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_DrainPlainCurlSqlite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_SyncWorkspaceAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
