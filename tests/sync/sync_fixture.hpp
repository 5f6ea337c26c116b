/*
 * Gives the sync tests a base fixture whose constructor opens the local store, plus builders for a
 * stopped session row and an activity batch row. Rows go in through the store's own insert calls,
 * and any failed insert fails the test. stored() reads rows back over a separate raw SQLite
 * connection, so the checks do not depend on the store's reading code. stored_row() picks one
 * local id out of that read.
 */
#pragma once
// The shared state fixture with the local store open, a signed-in user and
// ways to write and read rows behind the store's back.
#include "tests/storage/raw_db.hpp"
#include "tests/support/state_fixture.hpp"

#include "storage/local_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sync_testing {

// A stopped session as the stop paths write it.
inline storage::PendingSession stopped_row(std::string local_id, std::optional<std::string> server_id,
                                           std::optional<std::int64_t> duration = 120) {
    // Only the local id, the server id and the duration vary between calls; the times, project,
    // task and the two numbers are the same in every row built here.
    return {std::move(local_id), "2024-05-01T09:00:00+00:00", "2024-05-01T09:02:00+00:00", duration,
            "p1",                "t1",                        7,                           113,
            std::nullopt,        std::move(server_id)};
}

// With the default, the batch points at server session srv-1; passing nullopt gives a batch with
// no session.
inline storage::PendingActivityBatch batch_row(std::string local_id, std::optional<std::string> session_id = "srv-1") {
    return {std::move(local_id), "u-1", std::move(session_id),
            {nlohmann::json{{"app_name", "Editor"}, {"duration_seconds", 5}}}, "2024-05-01T09:00:05+00:00",
            std::nullopt};
}

// One row of either table as the database holds it.
struct StoredRow {
    std::string local_id;
    // Null while the row is pending; tests treat any value as marked.
    std::optional<std::string> synced_at;
    std::optional<std::string> server_id;  // sessions only
};

class SyncTest : public testing_support::StateTest {
protected:
    // The store is open before any test body runs, so add_session and add_batch can use
    // state_.store at once.
    SyncTest() { open_store(); }

    // ASSERT_TRUE inside a helper returns only from the helper, so a test that must stop after a
    // failed insert has to check HasFatalFailure itself.
    void add_session(const storage::PendingSession& row) { ASSERT_TRUE(state_.store->insert_session(row).ok()); }
    void add_batch(const storage::PendingActivityBatch& row) {
        ASSERT_TRUE(state_.store->insert_activity_batch(row).ok());
    }

    // Each call opens a new connection on the store file next to the store's own one, which a test
    // can keep to run raw SQL or hold a lock.
    storage_testing::RawDb raw() { return storage_testing::RawDb(home_.store_path()); }

    std::vector<StoredRow> stored(const std::string& table) {
        // Only sessions is read with its server_id; any other table gets a NULL third column, so
        // every result has the same three columns.
        const std::string server = table == "sessions" ? "server_id" : "NULL";
        std::vector<StoredRow> rows;
        storage_testing::RawDb db(home_.store_path());
        sqlite3_stmt* st = nullptr;
        // Ordering by local_id fixes the order of the returned vector.
        const std::string sql = "SELECT local_id, synced_at, " + server + " FROM " + table + " ORDER BY local_id";
        EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        // Maps SQL NULL to nullopt, so a NULL synced_at reads as unmarked rather than as an empty
        // string.
        const auto text = [&](int i) -> std::optional<std::string> {
            if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
            return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        };
        while (sqlite3_step(st) == SQLITE_ROW) rows.push_back({*text(0), text(1), text(2)});
        // Runs even when prepare failed, since finalizing a null statement does nothing.
        sqlite3_finalize(st);
        return rows;
    }

    // Reads the whole table on each call and returns nullopt when no row has this local id.
    std::optional<StoredRow> stored_row(const std::string& table, const std::string& local_id) {
        for (auto& row : stored(table))
            if (row.local_id == local_id) return row;
        return std::nullopt;
    }
};

}  // namespace sync_testing
