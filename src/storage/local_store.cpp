#include "storage/local_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/private_files.hpp"
#include "support/time.hpp"

namespace storage {

namespace {

// SQLite's own mutex is off: the store's mutex already serialises every use.
// NOFOLLOW: the file was checked to be no link, and stays so for SQLite too.
// SQLite refuses a link in any folder of the path as well, so it is given
// the folder's resolved path: links above the file are the user's own.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
// Long enough for another instance to finish its start-up against the same file.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    local_id TEXT PRIMARY KEY,
    started_at TEXT NOT NULL,
    stopped_at TEXT,
    duration_seconds INTEGER,
    project_id TEXT,
    task_id TEXT,
    idle_seconds INTEGER DEFAULT 0,
    active_seconds INTEGER DEFAULT 0,
    synced_at TEXT,
    server_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_pending ON sessions(stopped_at, synced_at);
CREATE TABLE IF NOT EXISTS activity_batches (
    local_id TEXT PRIMARY KEY,
    user_id TEXT,
    session_id TEXT,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL,
    synced_at TEXT
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Older versions kept screenshots in the database; they now live only in memory.
constexpr const char* kDropOldTables = "DROP TABLE IF EXISTS screenshots;";

constexpr std::string_view kInsertSession =
    "INSERT OR REPLACE INTO sessions (local_id, started_at, stopped_at, duration_seconds, project_id, task_id, "
    "idle_seconds, active_seconds, synced_at, server_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kPendingSessions =
    "SELECT local_id, started_at, stopped_at, duration_seconds, project_id, task_id, idle_seconds, "
    "active_seconds, synced_at, server_id FROM sessions WHERE synced_at IS NULL AND stopped_at IS NOT NULL";
constexpr std::string_view kMarkSessionSynced =
    "UPDATE sessions SET synced_at = ?1, server_id = ?2 WHERE local_id = ?3";
constexpr std::string_view kInsertActivityBatch =
    "INSERT INTO activity_batches (local_id, user_id, session_id, payload, created_at, synced_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kPendingActivityBatches =
    "SELECT local_id, user_id, session_id, payload, created_at, synced_at FROM activity_batches "
    "WHERE synced_at IS NULL";
constexpr std::string_view kMarkActivityBatchSynced =
    "UPDATE activity_batches SET synced_at = ?1 WHERE local_id = ?2";

constexpr std::string_view kPutSetting = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";
constexpr std::string_view kUpdateSetting = "UPDATE settings SET value = ?2 WHERE key = ?1";
constexpr std::string_view kRemoveSetting = "DELETE FROM settings WHERE key = ?1";
// substr rather than LIKE: a key may hold '%' or '_'.
constexpr std::string_view kSettingsWithPrefix =
    "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key";
constexpr std::string_view kInsertSessionUnlessStopped =
    "INSERT OR REPLACE INTO sessions (local_id, started_at, stopped_at, duration_seconds, project_id, task_id, "
    "idle_seconds, active_seconds, synced_at, server_id) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
    "WHERE NOT EXISTS (SELECT 1 FROM sessions WHERE local_id = ?1 AND stopped_at IS NOT NULL)";

StorageError from_sqlite(sqlite::Error e) { return StorageError::sqlite(std::move(e.message)); }

constexpr std::string_view kRootName = "Pelvane";
constexpr std::string_view kFolderName = "storage";
constexpr std::string_view kFileName = "quorvel.db";
// The files SQLite keeps beside the database: it gives new ones the
// database's own mode, and older versions may have left wider ones.
constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// A refusal says which path was refused, in the log and in the error; other
// failures carry the system's text alone.
StorageError io_error(const support::private_files::Error& e) {
    if (!e.refused) return StorageError::io(e.code.message());
    LOG_ERROR(support::log::kCore, "Local store not opened: {}", e.text);
    return StorageError::io(e.text);
}

// Makes base/own/file the store's private place: folders 0700, the database
// created 0600 before SQLite opens it (SQLite would make it 0644), existing
// files of the user's narrowed, links and other users' files refused.
StorageResult<std::filesystem::path> prepare_location(const std::filesystem::path& base,
                                                      const std::filesystem::path& own, std::string_view file) {
    namespace pf = support::private_files;
    auto dir = pf::open_dir(base, own);
    if (!dir) return support::err(io_error(dir.error()));
    if (auto ready = pf::prepare_file(*dir, file, /*create=*/true); !ready) return support::err(io_error(ready.error()));
    for (std::string_view suffix : kCompanionSuffixes) {
        const std::string companion = std::string(file) + std::string(suffix);
        if (auto ready = pf::prepare_file(*dir, companion, /*create=*/false); !ready)
            return support::err(io_error(ready.error()));
    }
    auto resolved = pf::resolved_path(*dir);
    if (!resolved) return support::err(io_error(resolved.error()));
    return *resolved / std::string(file);
}

// Collects a row's columns into fields, keeping the first failure; the rest
// of the row is skipped once one column has failed.
class RowReader {
public:
    explicit RowReader(const sqlite::Statement& statement) : statement_(statement) {}

    void read(int column, std::string& out) { take(statement_.text(column), out); }
    void read(int column, std::optional<std::string>& out) { take(statement_.optional_text(column), out); }
    void read(int column, std::int64_t& out) { take(statement_.int64(column), out); }
    void read(int column, std::optional<std::int64_t>& out) { take(statement_.optional_int64(column), out); }

    std::optional<sqlite::Error>& error() { return error_; }

private:
    template <class T>
    void take(sqlite::Result<T>&& value, T& out) {
        if (error_) return;
        if (value)
            out = std::move(value).value();
        else
            error_ = std::move(value).error();
    }

    const sqlite::Statement& statement_;
    std::optional<sqlite::Error> error_;
};

// Anything but exactly one JSON array (trailing text included) reads as [].
std::vector<nlohmann::json> parse_payload(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) return {};
    std::vector<nlohmann::json> items;
    items.reserve(value.size());
    for (auto& item : value) items.push_back(std::move(item));
    return items;
}

sqlite::Result<PendingSession> read_session(const sqlite::Statement& statement) {
    PendingSession s;
    RowReader row(statement);
    row.read(0, s.local_id);
    row.read(1, s.started_at);
    row.read(2, s.stopped_at);
    row.read(3, s.duration_seconds);
    row.read(4, s.project_id);
    row.read(5, s.task_id);
    row.read(6, s.idle_seconds);
    row.read(7, s.active_seconds);
    row.read(8, s.synced_at);
    row.read(9, s.server_id);
    if (row.error()) return support::err(std::move(*row.error()));
    return s;
}

sqlite::Result<Setting> read_setting(const sqlite::Statement& statement) {
    Setting s;
    RowReader row(statement);
    row.read(0, s.key);
    row.read(1, s.value);
    if (row.error()) return support::err(std::move(*row.error()));
    return s;
}

sqlite::Result<PendingActivityBatch> read_batch(const sqlite::Statement& statement) {
    PendingActivityBatch b;
    RowReader row(statement);
    std::string payload;
    row.read(3, payload);
    row.read(0, b.local_id);
    row.read(1, b.user_id);
    row.read(2, b.session_id);
    row.read(4, b.created_at);
    row.read(5, b.synced_at);
    if (row.error()) return support::err(std::move(*row.error()));
    b.payload = parse_payload(payload);
    return b;
}

// Runs a query and reads every row with `read_row`; one bad row fails it all.
template <class Row, class ReadRow, class... Args>
StorageResult<std::vector<Row>> query_all(const sqlite::Connection& connection, std::string_view sql,
                                          ReadRow read_row, const Args&... args) {
    auto statement = sqlite::Statement::prepare(connection, sql);
    if (!statement) return support::err(from_sqlite(std::move(statement).error()));
    if (auto bound = statement->bind_all(args...); !bound) return support::err(from_sqlite(std::move(bound).error()));
    std::vector<Row> rows;
    for (;;) {
        auto more = statement->step();
        if (!more) return support::err(from_sqlite(std::move(more).error()));
        if (!*more) return rows;
        auto row = read_row(*statement);
        if (!row) return support::err(from_sqlite(std::move(row).error()));
        rows.push_back(std::move(row).value());
    }
}

// Prepares `sql`, binds `args` to ?1, ?2, ... and runs it to the end.
template <class... Args>
StorageStatus execute(const sqlite::Connection& connection, std::string_view sql, const Args&... args) {
    auto statement = sqlite::Statement::prepare(connection, sql);
    if (!statement) return support::err(from_sqlite(std::move(statement).error()));
    if (auto bound = statement->bind_all(args...); !bound) return support::err(from_sqlite(std::move(bound).error()));
    if (auto done = statement->run(); !done) return support::err(from_sqlite(std::move(done).error()));
    return support::ok();
}

// The compact JSON text of the payload; invalid UTF-8 in a string fails.
StorageResult<std::string> encode_payload(const std::vector<nlohmann::json>& payload) {
    try {
        return nlohmann::json(payload).dump();
    } catch (const nlohmann::json::exception& e) {
        return support::err(StorageError::json(e.what()));
    }
}

}  // namespace

std::string StorageError::text() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("io error: {}", cause_);
        case Kind::Sqlite: return fmt::format("sqlite error: {}", cause_);
        case Kind::Json: break;
    }
    return fmt::format("json encoding error: {}", cause_);
}

std::string to_string(const StorageError& error) { return error.text(); }

std::filesystem::path LocalStore::default_path() {
    return support::paths::data_dir_or_temp() / kRootName / kFolderName / kFileName;
}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open() {
    auto path = prepare_location(support::paths::data_dir_or_temp(), std::filesystem::path(kRootName) / kFolderName,
                                 kFileName);
    if (!path) return support::err(std::move(path).error());
    return open_prepared(*path);
}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open(const std::filesystem::path& db_file) {
    const auto dir = db_file.parent_path();
    auto path = prepare_location(dir.parent_path(), dir.filename(), db_file.filename().string());
    if (!path) return support::err(std::move(path).error());
    return open_prepared(*path);
}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open_prepared(const std::filesystem::path& db_file) {
    auto connection = sqlite::Connection::open(db_file, kOpenFlags);
    if (!connection) return support::err(from_sqlite(std::move(connection).error()));
    if (auto set = connection->busy_timeout(kBusyTimeout); !set) return support::err(from_sqlite(std::move(set).error()));

    // On failure the store, and with it the connection, is closed on return.
    std::shared_ptr<LocalStore> store(new LocalStore(std::move(connection).value()));
    if (auto created = store->create_schema(); !created) return support::pass_error(created);
    return store;
}

StorageStatus LocalStore::create_schema() {
    std::lock_guard lock(mutex_);
    if (auto done = connection_.exec(kSchema); !done) return support::err(from_sqlite(std::move(done).error()));
    if (auto done = connection_.exec(kDropOldTables); !done) return support::err(from_sqlite(std::move(done).error()));
    return support::ok();
}

StorageStatus LocalStore::insert_session(const PendingSession& s) {
    std::lock_guard lock(mutex_);
    return execute(connection_, kInsertSession, s.local_id, s.started_at, s.stopped_at, s.duration_seconds,
                   s.project_id, s.task_id, s.idle_seconds, s.active_seconds, s.synced_at, s.server_id);
}

StorageResult<std::vector<PendingSession>> LocalStore::pending_sessions() {
    std::lock_guard lock(mutex_);
    return query_all<PendingSession>(connection_, kPendingSessions, read_session);
}

StorageStatus LocalStore::mark_session_synced(std::string_view local_id, std::string_view server_id) {
    std::lock_guard lock(mutex_);
    // Stamped only now, so a wait for the mutex is not counted before the sync.
    const std::string now = support::time::now_rfc3339();
    return execute(connection_, kMarkSessionSynced, now, server_id, local_id);
}

StorageStatus LocalStore::insert_activity_batch(const PendingActivityBatch& b) {
    auto payload = encode_payload(b.payload);
    if (!payload) return support::pass_error(payload);
    std::lock_guard lock(mutex_);
    return execute(connection_, kInsertActivityBatch, b.local_id, b.user_id, b.session_id, *payload, b.created_at,
                   b.synced_at);
}

StorageResult<std::vector<PendingActivityBatch>> LocalStore::pending_activity_batches() {
    std::lock_guard lock(mutex_);
    return query_all<PendingActivityBatch>(connection_, kPendingActivityBatches, read_batch);
}

StorageStatus LocalStore::mark_activity_batch_synced(std::string_view local_id) {
    std::lock_guard lock(mutex_);
    const std::string now = support::time::now_rfc3339();
    return execute(connection_, kMarkActivityBatchSynced, now, local_id);
}

StorageStatus LocalStore::put_setting(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    return execute(connection_, kPutSetting, key, value);
}

StorageStatus LocalStore::update_setting(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    return execute(connection_, kUpdateSetting, key, value);
}

StorageStatus LocalStore::remove_setting(std::string_view key) {
    std::lock_guard lock(mutex_);
    return execute(connection_, kRemoveSetting, key);
}

StorageResult<std::vector<Setting>> LocalStore::settings_with_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return query_all<Setting>(connection_, kSettingsWithPrefix, read_setting, prefix);
}

StorageResult<bool> LocalStore::close_session_from_setting(const PendingSession& s, std::string_view key) {
    std::lock_guard lock(mutex_);
    // Both or neither: a crash in between must not leave the setting to
    // write the row a second time after it has been shipped.
    if (auto begun = connection_.exec("BEGIN IMMEDIATE;"); !begun)
        return support::err(from_sqlite(std::move(begun).error()));
    auto done = execute(connection_, kInsertSessionUnlessStopped, s.local_id, s.started_at, s.stopped_at,
                        s.duration_seconds, s.project_id, s.task_id, s.idle_seconds, s.active_seconds, s.synced_at,
                        s.server_id);
    const bool written = done && sqlite3_changes(connection_.handle()) > 0;
    if (done) done = execute(connection_, kRemoveSetting, key);
    if (done) {
        auto committed = connection_.exec("COMMIT;");
        if (committed) return written;
        done = support::err(from_sqlite(std::move(committed).error()));
    }
    (void)connection_.exec("ROLLBACK;");
    return support::err(std::move(done).error());
}

}  // namespace storage
