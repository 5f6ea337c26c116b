/*
 * Implements the RAII wrappers over the sqlite3 C API. Connection owns a database handle.
 * Statement owns a prepared statement and keeps a copy of its connection's handle, which it uses
 * to read error messages. Each failure becomes an Error with SQLite's result code and the most
 * specific message available: the connection's own message when a handle exists, otherwise
 * SQLite's generic text for the code. Column readers check the stored type before converting, so a
 * value of the wrong storage class is an SQLITE_MISMATCH error rather than a silent conversion.
 */
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/utf8.hpp"

namespace storage::sqlite {

namespace {

// Names a storage class for error text; any code other than the four listed, SQLITE_NULL among
// them, reads as "NULL".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    // SQLite hands back a handle even when opening fails; it owns the message.
    Connection connection(db);
    // The handle is already wrapped, so it is closed when this function returns on the error path;
    // its message is copied out before that.
    if (rc != SQLITE_OK) {
        // Without a handle (allocation failed) only the generic text for the code is available.
        if (!db) return support::err(Error{rc, sqlite3_errstr(rc)});
        return support::err(connection.error(rc));
    }
    return connection;
}

// The source is left with a null handle, so its destructor's sqlite3_close_v2 does nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Skipping self-assignment keeps the handle from being closed and then kept.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::busy_timeout(std::chrono::milliseconds timeout) {
    // Sets how long SQLite retries a locked database before an operation gives up with
    // SQLITE_BUSY.
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) return support::err(error(rc));
    return support::ok();
}

Status Connection::exec(const char* script) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, script, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return support::ok();
    // sqlite3_exec allocates its message with SQLite's allocator; it is copied into the Error
    // before being freed, and the generic text is used when none was produced.
    Error e{rc, message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return support::err(std::move(e));
}

Error Connection::error(int rc) const {
    // A null handle means opening never got a connection, so the message falls back to the code's
    // generic text.
    const char* message = db_ ? sqlite3_errmsg(db_) : nullptr;
    return Error{rc, message ? message : sqlite3_errstr(rc)};
}

// ---- Statement ----

Result<Statement> Statement::prepare(const Connection& connection, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the SQL need not be NUL-terminated; the tail is discarded, so only
    // the first statement in `sql` is compiled.
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    // Wrapped before the check, so whatever prepare left is finalized on failure too.
    Statement statement(connection.handle(), stmt);
    if (rc != SQLITE_OK) return support::err(connection.error(rc));
    return statement;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {

Status check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return support::ok();
    return support::err(Error{rc, sqlite3_errmsg(db)});
}

}  // namespace

Status Statement::bind(int index, std::string_view text) {
    // The explicit size keeps embedded NUL bytes and allows views that are not NUL-terminated.
    return check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) { return check(db_, sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind(int index, std::nullopt_t) { return check(db_, sqlite3_bind_null(stmt_, index)); }

// Any code other than a row or done (busy, constraint, misuse) is an error carrying the
// connection's message.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return support::err(Error{rc, sqlite3_errmsg(db_)});
}

// Any rows the statement yields are stepped past and dropped; the first error ends the loop.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return support::pass_error(row);
        if (!*row) return support::ok();
    }
}

// Example: a NULL in a column named stopped_at at index 2 read as text gives "invalid column type
// NULL at index 2 (stopped_at), expected TEXT".
Error Statement::type_error(int column, const char* expected) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return Error{SQLITE_MISMATCH,
                 fmt::format("invalid column type {} at index {} ({}), expected {}",
                             type_name(sqlite3_column_type(stmt_, column)), column, name ? name : "?", expected)};
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    // The type is checked first because sqlite3_column_text would convert an INTEGER or REAL into
    // text.
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return support::err(type_error(column, "TEXT"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length is read after the text pointer, as SQLite requires, and taken from the column
    // rather than a terminator, so embedded NULs are kept.
    std::string_view bytes(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    if (!support::is_valid_utf8(bytes)) {
        const char* name = sqlite3_column_name(stmt_, column);
        return support::err(Error{SQLITE_MISMATCH, fmt::format("invalid UTF-8 text at index {} ({})", column,
                                                               name ? name : "?")});
    }
    return std::optional<std::string>(std::string(bytes));
}

Result<std::string> Statement::text(int column) const {
    auto value = optional_text(column);
    if (!value) return support::pass_error(value);
    // A NULL here is reported through type_error as a NULL column where TEXT was expected.
    if (!*value) return support::err(type_error(column, "TEXT"));
    return std::move(**value);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    // A REAL such as 3.0 is rejected, not truncated.
    if (type != SQLITE_INTEGER) return support::err(type_error(column, "INTEGER"));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::int64_t> Statement::int64(int column) const {
    auto value = optional_int64(column);
    if (!value) return support::pass_error(value);
    if (!*value) return support::err(type_error(column, "INTEGER"));
    return **value;
}

}  // namespace storage::sqlite
