#pragma once
// The agent's SQLite database: what must survive a restart until the
// workspace server has taken it (time sessions and activity batches), and in
// `settings` the record of a session while it runs.
// One connection behind a blocking mutex; every operation holds the mutex
// for its whole run, so operations never overlap. Rows are never deleted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.hpp"
#include "support/result.hpp"

namespace storage {

// One row of `sessions`; fields in column order.
struct PendingSession {
    std::string local_id;
    std::string started_at;
    std::optional<std::string> stopped_at;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::string> project_id;
    std::optional<std::string> task_id;
    std::int64_t idle_seconds = 0;
    std::int64_t active_seconds = 0;
    std::optional<std::string> synced_at;
    std::optional<std::string> server_id;

    bool operator==(const PendingSession&) const = default;
};

// One row of `activity_batches`; fields in column order. The payload is kept
// in the column as the compact JSON text of an array.
struct PendingActivityBatch {
    std::string local_id;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    std::vector<nlohmann::json> payload;
    std::string created_at;
    std::optional<std::string> synced_at;

    bool operator==(const PendingActivityBatch&) const = default;
};

// One row of `settings`.
struct Setting {
    std::string key;
    std::string value;

    bool operator==(const Setting&) const = default;
};

class StorageError {
public:
    enum class Kind { Io, Sqlite, Json };

    static StorageError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static StorageError sqlite(std::string cause) { return {Kind::Sqlite, std::move(cause)}; }
    static StorageError json(std::string cause) { return {Kind::Json, std::move(cause)}; }

    Kind kind() const { return kind_; }
    const std::string& cause() const { return cause_; }
    // "io error: …", "sqlite error: …" or "json encoding error: …".
    std::string text() const;

private:
    StorageError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    std::string cause_;
};

std::string to_string(const StorageError& error);

template <class T>
using StorageResult = support::Result<T, StorageError>;
using StorageStatus = support::Status<StorageError>;

class LocalStore {
public:
    // The database in the user data directory (else the temporary directory),
    // in folders of its own that only the user can enter.
    static StorageResult<std::shared_ptr<LocalStore>> open();
    // The database at `db_file`; its directory is created as needed and,
    // like the folders of open(), kept private to the user (see
    // support/private_files.hpp): a link or another user's folder or file in
    // its place is an Io error naming the path.
    static StorageResult<std::shared_ptr<LocalStore>> open(const std::filesystem::path& db_file);
    // Where open() puts the database.
    static std::filesystem::path default_path();

    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Replaces any row with the same local id whole.
    StorageStatus insert_session(const PendingSession& session);
    // Stopped rows the server has not accepted yet, in SQLite's order.
    StorageResult<std::vector<PendingSession>> pending_sessions();
    // Stamps the row with the current time and the server's id; an unknown
    // local id changes nothing and still succeeds.
    StorageStatus mark_session_synced(std::string_view local_id, std::string_view server_id);

    // A plain insert: a second batch with an existing local id fails.
    StorageStatus insert_activity_batch(const PendingActivityBatch& batch);
    // Unsynchronised batches; a payload that is not one JSON array reads as [].
    StorageResult<std::vector<PendingActivityBatch>> pending_activity_batches();
    StorageStatus mark_activity_batch_synced(std::string_view local_id);

    // Small records kept by key in `settings`.
    // Writes the key, replacing any value it had.
    StorageStatus put_setting(std::string_view key, std::string_view value);
    // Rewrites the value of a key that is there; a missing key stays missing.
    StorageStatus update_setting(std::string_view key, std::string_view value);
    StorageStatus remove_setting(std::string_view key);
    // Every setting whose key starts with `prefix`, in key order.
    StorageResult<std::vector<Setting>> settings_with_prefix(std::string_view prefix);
    // In one transaction: writes `stop` unless the session already has a
    // stopped row (which then stays as it is), and removes the setting `key`.
    // True when `stop` was written.
    StorageResult<bool> close_session_from_setting(const PendingSession& stop, std::string_view key);

private:
    explicit LocalStore(sqlite::Connection connection) : connection_(std::move(connection)) {}
    static StorageResult<std::shared_ptr<LocalStore>> open_prepared(const std::filesystem::path& db_file);
    StorageStatus create_schema();

    std::mutex mutex_;
    sqlite::Connection connection_;
};

}  // namespace storage
