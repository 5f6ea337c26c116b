#pragma once
// A thin RAII layer over the sqlite3 C API: a connection and a prepared
// statement, each closing its handle on every path. Errors are values that
// carry SQLite's own message.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace storage::sqlite {

struct Error {
    int code = SQLITE_ERROR;
    std::string message;
};

template <class T>
using Result = support::Result<T, Error>;
using Status = support::Status<Error>;

class Connection {
public:
    static Result<Connection> open(const std::filesystem::path& file, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Status busy_timeout(std::chrono::milliseconds timeout);
    // Runs every statement of `script` in turn.
    Status exec(const char* script);

    sqlite3* handle() const { return db_; }
    // The connection's latest error, for the result code `rc` just returned.
    Error error(int rc) const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    static Result<Statement> prepare(const Connection& connection, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in the SQL text (?1, ?2, ...); text is copied.
    Status bind(int index, std::string_view text);
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::nullopt_t);
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds the arguments to ?1, ?2, ... in order; stops at the first failure.
    template <class... Args>
    Status bind_all(const Args&... args);

    // True while a row is ready to be read, false once the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();

    // Column readers (0-based). A value of another SQLite type, NULL where a
    // value is required, or text that is not valid UTF-8 is an error.
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<std::int64_t> int64(int column) const;
    Result<std::optional<std::int64_t>> optional_int64(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Error type_error(int column, const char* expected) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

template <class... Args>
Status Statement::bind_all(const Args&... args) {
    Status status = support::ok();
    int index = 0;
    // The fold short-circuits on the first failed bind.
    (void)((++index, status = bind(index, args), status.ok()) && ...);
    return status;
}

}  // namespace storage::sqlite
