// The local store against raw sqlite3 running the same statements, both
// preparing afresh each time: what the RAII layer, the row checks and the
// mutex cost on top of SQLite itself. Tables hold 1,000 session rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/local_store.hpp"

namespace {

// Inserts cycle through this many distinct rows, and the pending queries expect exactly this many
// back.
constexpr int kRows = 1000;

// OR REPLACE lets the insert loop keep writing the same local_ids after it wraps. The numbered
// parameters follow the order in which raw_insert binds them.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO sessions (local_id, started_at, stopped_at, duration_seconds, project_id, task_id, "
    "idle_seconds, active_seconds, synced_at, server_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// make_rows sets stopped_at on every row and leaves synced_at unset, so all rows match this
// filter.
constexpr const char* kPending =
    "SELECT local_id, started_at, stopped_at, duration_seconds, project_id, task_id, idle_seconds, "
    "active_seconds, synced_at, server_id FROM sessions WHERE synced_at IS NULL AND stopped_at IS NOT NULL";

// Owns a unique temporary folder for one benchmark's database and removes it, with its contents,
// when the benchmark returns. If mkdtemp fails, path_ stays empty and the destructor removes
// nothing.
class BenchDir {
public:
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~BenchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path db() const { return path_ / "quorvel.db"; }

private:
    std::filesystem::path path_;
};

std::vector<storage::PendingSession> make_rows() {
    std::vector<storage::PendingSession> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
        auto& s = rows[i];
        // Adding i to a 12-digit base keeps the last group 12 digits long and every id distinct: i
        // = 7 gives ...-100000000007.
        s.local_id = "6f1c2d3e-0000-4000-8000-" + std::to_string(100000000000 + i);
        s.started_at = "2024-05-01T09:00:00+00:00";
        s.stopped_at = "2024-05-01T10:00:00.250+00:00";
        s.duration_seconds = 3600;
        s.project_id = "proj-1";
        s.task_id = "task-1";
        s.idle_seconds = 120;
        s.active_seconds = 3480;
    }
    return rows;
}

// On failure the benchmark is marked skipped with the store's error text and null is returned, so
// each caller returns before its timing loop.
std::shared_ptr<storage::LocalStore> open_store(const BenchDir& dir, benchmark::State& state) {
    auto store = storage::LocalStore::open(dir.db());
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return nullptr;
    }
    return std::move(store).value();
}

// A raw connection opened the way the store opens its own.
sqlite3* open_raw(const BenchDir& dir) {
    sqlite3* db = nullptr;
    // NOMUTEX fits a connection used from one thread. The busy timeout makes a locked file wait up
    // to 5 s instead of failing at once.
    sqlite3_open_v2(dir.db().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the string need not
    // outlive the statement. The explicit length saves a strlen.
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
    if (value)
        bind_text(stmt, index, *value);
    else
        sqlite3_bind_null(stmt, index);
}

bool raw_insert(sqlite3* db, const storage::PendingSession& s) {
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare returns false with nothing to finalize.
    if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) return false;
    bind_text(stmt, 1, s.local_id);
    bind_text(stmt, 2, s.started_at);
    bind_text(stmt, 3, s.stopped_at);
    if (s.duration_seconds)
        sqlite3_bind_int64(stmt, 4, *s.duration_seconds);
    else
        sqlite3_bind_null(stmt, 4);
    bind_text(stmt, 5, s.project_id);
    bind_text(stmt, 6, s.task_id);
    sqlite3_bind_int64(stmt, 7, s.idle_seconds);
    sqlite3_bind_int64(stmt, 8, s.active_seconds);
    bind_text(stmt, 9, s.synced_at);
    bind_text(stmt, 10, s.server_id);
    // Any result other than SQLITE_DONE, such as busy or a constraint error, counts as failure;
    // the statement is finalized either way.
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return done;
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int column) {
    // NULL is checked first because sqlite3_column_text would give a null pointer, which cannot
    // build a string. The length is read after the text, so it counts the UTF-8 bytes.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::vector<storage::PendingSession> raw_pending(sqlite3* db) {
    std::vector<storage::PendingSession> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kPending, -1, &stmt, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        storage::PendingSession s;
        // The two required fields turn NULL into an empty string; the optional fields keep NULL as
        // an empty optional.
        s.local_id = column_text(stmt, 0).value_or("");
        s.started_at = column_text(stmt, 1).value_or("");
        s.stopped_at = column_text(stmt, 2);
        if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) s.duration_seconds = sqlite3_column_int64(stmt, 3);
        s.project_id = column_text(stmt, 4);
        s.task_id = column_text(stmt, 5);
        s.idle_seconds = sqlite3_column_int64(stmt, 6);
        s.active_seconds = sqlite3_column_int64(stmt, 7);
        s.synced_at = column_text(stmt, 8);
        s.server_id = column_text(stmt, 9);
        rows.push_back(std::move(s));
    }
    sqlite3_finalize(stmt);
    return rows;
}

void BM_StoreInsertSession(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir, state);
    if (!store) return;
    const auto rows = make_rows();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps: iteration 1000 rewrites row 0, so the table never holds more than 1,000
        // rows however long the loop runs.
        if (!store->insert_session(rows[i++ % rows.size()]).ok()) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawInsertSession(benchmark::State& state) {
    BenchDir dir;
    if (!open_store(dir, state)) return;  // creates the schema
    sqlite3* db = open_raw(dir);
    const auto rows = make_rows();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!raw_insert(db, rows[i++ % rows.size()])) state.SkipWithError("insert failed");
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_StorePendingSessions(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir, state);
    if (!store) return;
    // The insert results are dropped here; a failed insert shows up as a short result, which the
    // size check in the loop reports.
    for (const auto& row : make_rows()) (void)store->insert_session(row);
    for (auto _ : state) {
        auto pending = store->pending_sessions();
        if (!pending || pending->size() != kRows) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(pending);
    }
    // Counting every returned row makes the reported rate rows per second rather than queries per
    // second.
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawPendingSessions(benchmark::State& state) {
    BenchDir dir;
    auto store = open_store(dir, state);
    if (!store) return;
    for (const auto& row : make_rows()) (void)store->insert_session(row);
    // The store stays open beside the raw connection on the same file, and the raw side reads the
    // rows the store wrote.
    sqlite3* db = open_raw(dir);
    for (auto _ : state) {
        auto pending = raw_pending(db);
        if (pending.size() != kRows) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(pending);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_StoreInsertSession);
BENCHMARK(BM_RawInsertSession);
BENCHMARK(BM_StorePendingSessions);
BENCHMARK(BM_RawPendingSessions);

}  // namespace

BENCHMARK_MAIN();
