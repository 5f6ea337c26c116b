#pragma once
// Direct sqlite3 access for tests: writes rows the store would never write
// and reads back what it did write, independently of the store's own code.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace storage_testing {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs a script; returns SQLite's result code, failing the test on error
    // unless the caller expects one.
    int exec(const std::string& sql, bool expect_ok = true) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        if (expect_ok && rc != SQLITE_OK) ADD_FAILURE() << "raw exec: " << (message ? message : "") << "\n" << sql;
        sqlite3_free(message);
        return rc;
    }

    // First column of the first row as text; none for NULL or no row.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::optional<std::string> value;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_) << "\n" << sql;
            return value;
        }
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }

    long count(const std::string& sql) { return std::stol(text(sql).value_or("-1")); }

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace storage_testing
