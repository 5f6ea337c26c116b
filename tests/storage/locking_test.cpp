// Another connection (another instance of the program, say) holding the
// database's write lock: the store waits up to its busy time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "storage/local_store.hpp"
#include "support/time.hpp"
#include "tests/storage/raw_db.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using storage::LocalStore;
using storage::PendingSession;
using storage::StorageError;
using storage_testing::RawDb;
using testing_support::TempDir;

PendingSession locked_out_session(std::string local_id) {
    PendingSession s;
    s.local_id = std::move(local_id);
    s.started_at = "2024-05-01T09:00:00+00:00";
    s.stopped_at = "2024-05-01T10:00:00+00:00";
    s.duration_seconds = 3600;
    s.active_seconds = 3600;
    return s;
}

// An exclusive transaction on a second, raw connection: nobody else may read
// or write the file until it ends.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::filesystem::path& file) : raw_(file) { raw_.exec("BEGIN EXCLUSIVE"); }
    ~ExclusiveLock() { release(); }
    void release() {
        if (held_) raw_.exec("COMMIT");
        held_ = false;
    }

private:
    RawDb raw_;
    bool held_ = true;
};

class LockingTest : public ::testing::Test {
public:
    void SetUp() override {
        auto opened = LocalStore::open(file_);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        store_ = std::move(opened).value();
    }

    TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "quorvel.db";
    std::shared_ptr<LocalStore> store_;
};

TEST_F(LockingTest, OperationWaitsForLockReleasedWithinTimeoutAndSucceeds) {
    struct Case {
        const char* name;
        std::function<bool(LockingTest&)> run;
    };
    const Case cases[] = {
        {"open", [](LockingTest& t) { return LocalStore::open(t.file_).ok(); }},
        {"insert_session", [](LockingTest& t) { return t.store_->insert_session(locked_out_session("s")).ok(); }},
        {"pending_sessions", [](LockingTest& t) { return t.store_->pending_sessions().ok(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExclusiveLock lock(file_);
        std::thread releaser([&] {
            std::this_thread::sleep_for(1s);
            lock.release();
        });
        const auto start = Clock::now();
        const bool ok = c.run(*this);
        const auto waited = Clock::now() - start;
        releaser.join();

        EXPECT_TRUE(ok);
        EXPECT_GE(waited, 500ms) << "did not wait for the lock";
    }
}

TEST_F(LockingTest, LockHeldPastTimeoutFailsWithSqliteErrorAndStoreRecovers) {
    {
        ExclusiveLock lock(file_);
        const auto start = Clock::now();
        auto result = store_->insert_session(locked_out_session("s"));
        const auto waited = Clock::now() - start;

        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), StorageError::Kind::Sqlite);
        EXPECT_EQ(result.error().text().rfind("sqlite error: ", 0), 0u) << result.error().text();
        EXPECT_GE(waited, 4s);
        EXPECT_LT(waited, 60s);
    }
    // The failed operation left neither the store's mutex nor a statement behind.
    EXPECT_TRUE(store_->insert_session(locked_out_session("s")).ok());
    auto pending = store_->pending_sessions();
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(pending->size(), 1u);
}

// The sync stamp is the moment the row is written, not the moment the
// caller asked: a mark that queued behind another operation is stamped late.
TEST_F(LockingTest, MarkSyncedIsStampedAfterWaitingForTheStore) {
    ASSERT_TRUE(store_->insert_session(locked_out_session("s")).ok());
    std::chrono::system_clock::time_point released;
    {
        ExclusiveLock lock(file_);
        // This query takes the store's mutex and then waits for the lock.
        std::thread holder([&] { (void)store_->pending_sessions(); });
        std::this_thread::sleep_for(500ms);
        std::thread marker([&] { ASSERT_TRUE(store_->mark_session_synced("s", "srv").ok()); });
        std::this_thread::sleep_for(1500ms);
        released = std::chrono::system_clock::now();
        lock.release();
        holder.join();
        marker.join();
    }
    RawDb raw(file_);
    const auto stamp = raw.text("SELECT synced_at FROM sessions WHERE local_id='s'");
    ASSERT_TRUE(stamp.has_value());
    const auto parsed = support::time::parse_rfc3339(*stamp);
    ASSERT_TRUE(parsed.has_value()) << *stamp;
    EXPECT_GE(*parsed, released) << *stamp;
}

}  // namespace
