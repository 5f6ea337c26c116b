/*
 * Checks the local SQLite store through its public calls, and also through a raw connection
 * (RawDb) that reads and rewrites the same file directly. The fixtures point HOME, XDG_DATA_HOME
 * and, for opening tests, TMPDIR at a fresh temporary directory, so default_path and open resolve
 * inside it and never reach the user's real data. The opening tests cover where the file lands,
 * how an older schema is upgraded, file modes, and refusal of links and of other users' places.
 * The other tests write rows through the store and inspect them raw, or plant rows raw that the
 * store must read or reject. Each result is tested with ok(), and error() gives a kind plus a text
 * that begins with that kind's name.
 */
#include "storage/local_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/time.hpp"
#include "tests/storage/raw_db.hpp"
#include "tests/support/file_places.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using storage::LocalStore;
using storage::PendingActivityBatch;
using storage::PendingSession;
using storage::StorageError;
using storage_testing::RawDb;
using testing_support::mode_of;
using testing_support::ScopedEnv;
using testing_support::ScopedUmask;
using testing_support::TempDir;

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// scans the rest of the text. An empty prefix gives true.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A fully filled, stopped session that pending_sessions should report for as long as synced_at
// stays unset. The stop time carries milliseconds, so a round trip must keep fractional text
// exactly as written. The numbers agree: 120 idle plus 3480 active make the 3600 of duration.
PendingSession stopped_session(std::string local_id) {
    PendingSession s;
    s.local_id = std::move(local_id);
    s.started_at = "2024-05-01T09:00:00+00:00";
    s.stopped_at = "2024-05-01T10:00:00.250+00:00";
    s.duration_seconds = 3600;
    s.project_id = "proj-1";
    s.task_id = "task-1";
    s.idle_seconds = 120;
    s.active_seconds = 3480;
    return s;
}

// Every text field is filled, so a test that needs NULL columns builds its own batch. The default
// payload is a single object; tests of encoding pass their own list.
PendingActivityBatch batch(std::string local_id, std::vector<json> payload = {json{{"app_name", "Terminal"}}}) {
    PendingActivityBatch b;
    b.local_id = std::move(local_id);
    b.user_id = "user-1";
    b.session_id = "srv-session-1";
    b.payload = std::move(payload);
    b.created_at = "2024-05-01T09:05:00+00:00";
    return b;
}

// Sorting makes comparisons independent of the order in which the store's query returns rows.
std::vector<std::string> local_ids(const std::vector<PendingSession>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.local_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The stamp written by a mark-synced operation: current UTC, "+00:00", and
// between the two clock readings taken around the call.
void expect_sync_stamp(const std::optional<std::string>& stamp, std::chrono::system_clock::time_point before,
                       std::chrono::system_clock::time_point after) {
    // An ASSERT inside a void helper returns only from the helper, so the calling test carries on
    // after a failure here.
    ASSERT_TRUE(stamp.has_value());
    // The size check comes first and short-circuits, so substr is never given a start position
    // past the end of a short stamp.
    EXPECT_TRUE(stamp->size() > 6 && stamp->substr(stamp->size() - 6) == "+00:00") << *stamp;
    // Comparing against two clock readings taken around the call proves the stamp is "now". A
    // local time written with another offset already fails the suffix check above.
    const auto parsed = support::time::parse_rfc3339(*stamp);
    ASSERT_TRUE(parsed.has_value()) << *stamp;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

// Every test gets its own HOME and data directory, and a store on a fresh file.
class StoreTest : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body runs. The path has two folders that do not
    // exist yet, so open must create the parents itself.
    void SetUp() override {
        auto opened = LocalStore::open(db_file());
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        // Moving out of the result takes its shared_ptr without copying it.
        store_ = std::move(opened).value();
    }

    // Points into folders that are not there until SetUp opens the store.
    std::filesystem::path db_file() const { return dir_.path() / "nested" / "storage" / "quorvel.db"; }

    // Declared first, so it is built before home_ and data_ read its path, and it is destroyed
    // after them. The variables are therefore restored before the directory is removed.
    TempDir dir_;
    ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    // Declared last, so it is destroyed first, and the store closes before the environment and the
    // directory go away.
    std::shared_ptr<LocalStore> store_;
};

// ---- opening ----

class OpenTest : public ::testing::Test {
protected:
    // Same setup as StoreTest, plus TMPDIR so that the fallback location also lands inside dir_.
    // No store is opened up front, because each test opens its own.
    TempDir dir_;
    ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    ScopedEnv tmp_{"TMPDIR", dir_.path().c_str()};
};

TEST_F(OpenTest, CreatesDatabaseUnderDataDirectory) {
    // With XDG_DATA_HOME set, the default file sits under it, in the app folder and then a storage
    // folder.
    const auto expected = dir_.path() / "data" / "Pelvane" / "storage" / "quorvel.db";
    EXPECT_EQ(LocalStore::default_path(), expected);

    // With no argument, open uses default_path and must create the data directory and every folder
    // below it.
    auto store = LocalStore::open();
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(expected));
}

TEST_F(OpenTest, FallsBackToTemporaryDirectoryWithoutDataDirectory) {
    // A nullptr value unsets the variable for this scope. With neither HOME nor XDG_DATA_HOME set,
    // the path is expected under TMPDIR, which the fixture points at dir_.
    ScopedEnv no_home("HOME", nullptr);
    ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    const auto expected = dir_.path() / "Pelvane" / "storage" / "quorvel.db";
    EXPECT_EQ(LocalStore::default_path(), expected);

    auto store = LocalStore::open();
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(expected));
}

TEST_F(OpenTest, DirectoryThatCannotBeCreatedIsIoErrorWithSystemText) {
    const auto blocker = dir_.path() / "plain-file";
    // A regular file stands where a directory is needed, so creating any folder beneath it fails
    // with ENOTDIR.
    std::ofstream(blocker) << "not a directory";
    ScopedEnv data("XDG_DATA_HOME", (blocker / "data").c_str());

    auto store = LocalStore::open();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Io);
    // The expected text comes from the system's own message for ENOTDIR, so the wording is not
    // hard-coded here.
    EXPECT_EQ(store.error().text(), "io error: " + std::system_category().message(ENOTDIR));
}

TEST_F(OpenTest, FileSqliteCannotUseIsSqliteError) {
    // Both lambdas below capture nothing, so they convert to this plain function pointer.
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path&);
    };
    // Two things SQLite cannot open as a database: a directory sitting at the file's path, and
    // 4096 bytes of 'x' with no SQLite header.
    const Case cases[] = {
        {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
        {"not a database", [](const std::filesystem::path& p) { std::ofstream(p) << std::string(4096, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder named after it, so the two prepared paths never collide.
        const auto file = dir_.path() / c.name / "quorvel.db";
        std::filesystem::create_directories(file.parent_path());
        c.prepare(file);

        auto store = LocalStore::open(file);
        ASSERT_FALSE(store.ok());
        // The path exists and can be reached, so the failure belongs to SQLite and not to the
        // filesystem, hence Sqlite rather than Io.
        EXPECT_EQ(store.error().kind(), StorageError::Kind::Sqlite);
        EXPECT_TRUE(starts_with(store.error().text(), "sqlite error: ")) << store.error().text();
    }
}

TEST_F(OpenTest, ReopeningKeepsRowsAddsMissingSchemaAndDropsScreenshots) {
    const auto file = dir_.path() / "old" / "quorvel.db";
    std::filesystem::create_directories(file.parent_path());
    {
        // A database from an older version: sessions only, no index, and
        // the screenshots table that is no longer used.
        RawDb raw(file);
        // The same ten session columns the store reads, but no pending index, no activity_batches
        // or settings tables, and an extra screenshots table holding one row.
        raw.exec(
            "CREATE TABLE sessions (local_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, stopped_at TEXT, "
            "duration_seconds INTEGER, project_id TEXT, task_id TEXT, idle_seconds INTEGER DEFAULT 0, "
            "active_seconds INTEGER DEFAULT 0, synced_at TEXT, server_id TEXT);"
            "INSERT INTO sessions (local_id, started_at, stopped_at, duration_seconds) "
            "VALUES ('kept', '2024-01-01T00:00:00+00:00', '2024-01-01T01:00:00+00:00', 3600);"
            "CREATE TABLE screenshots (id TEXT, data BLOB);"
            "INSERT INTO screenshots VALUES ('s', x'00');");
    }

    // The first round upgrades the file. The second must open an already upgraded file without
    // failing on tables or the index that now exist. Each round adds a batch with its own id, b-0
    // or b-1, so the final count of 2 shows both rounds could write.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first open" : "second open");
        auto store = LocalStore::open(file);
        ASSERT_TRUE(store.ok()) << store.error().text();
        auto pending = (*store)->pending_sessions();
        ASSERT_TRUE(pending.ok()) << pending.error().text();
        ASSERT_EQ(pending->size(), 1u);
        EXPECT_EQ((*pending)[0].local_id, "kept");
        // The old row was inserted without idle_seconds, so it reads back as the column's DEFAULT
        // 0.
        EXPECT_EQ((*pending)[0].idle_seconds, 0);  // the column default
        ASSERT_TRUE((*store)->insert_activity_batch(batch("b-" + std::to_string(round))).ok());
    }

    RawDb raw(file);
    // The query is built by concatenation, and it is only ever called with the fixed literals
    // below.
    const auto has = [&](const char* type, const char* name) {
        return raw.count(std::string("SELECT count(*) FROM sqlite_master WHERE type='") + type + "' AND name='" +
                         name + "'") == 1;
    };
    EXPECT_TRUE(has("index", "idx_sessions_pending"));
    EXPECT_TRUE(has("table", "activity_batches"));
    EXPECT_TRUE(has("table", "settings"));
    EXPECT_FALSE(has("table", "screenshots"));
    EXPECT_EQ(raw.count("SELECT count(*) FROM activity_batches"), 2);
}

// ---- a private place ----

// Whatever the umask: folders 0700 (a missing data directory included), the
// database 0600, and the journal that SQLite makes beside it during a write
// takes the database's mode.
TEST_F(OpenTest, NewFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    // Three masks: 0 removes nothing, 022 is a common default, and 0277 would strip owner write
    // and search. Under 0277, a folder asked for as 0700 would come out 0500, so the expected
    // modes show the store setting them regardless of umask.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        // The trace prints the mask in decimal, so 022 shows as 18 and 0277 as 191.
        SCOPED_TRACE(mask);
        // A fresh scratch directory for each mask, so every folder is created anew under that
        // mask.
        TempDir scratch;
        const auto data = scratch.path() / "not" / "yet";
        ScopedEnv data_home("XDG_DATA_HOME", data.c_str());
        ScopedUmask umask(mask);

        auto store = LocalStore::open();
        ASSERT_TRUE(store.ok()) << store.error().text();
        const auto db = LocalStore::default_path();
        // Four folders are checked: the first missing one, the data directory, the app folder and
        // the storage folder.
        for (const auto& folder : {scratch.path() / "not", data, data / "Pelvane", db.parent_path()})
            EXPECT_EQ(mode_of(folder), 0700u) << folder;
        EXPECT_EQ(mode_of(db), 0600u);

        // A raw write inside an open transaction makes SQLite create the rollback journal beside
        // the database. Its mode is checked before COMMIT, while the journal still exists.
        RawDb raw(db);
        raw.exec("BEGIN; INSERT INTO settings (key, value) VALUES ('k', 'v');");
        EXPECT_EQ(mode_of(db.string() + "-journal"), 0600u);
        raw.exec("COMMIT;");
    }
}

TEST_F(OpenTest, ExistingFoldersAndFilesOfTheUserAreKeptAndNarrowed) {
    const auto db = LocalStore::default_path();
    std::filesystem::create_directories(db.parent_path());
    {
        RawDb raw(db);
        // The sessions table and its row are planted first, so open runs over an existing file,
        // and the row must survive the narrowing.
        raw.exec("CREATE TABLE sessions (local_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, stopped_at TEXT, "
                 "duration_seconds INTEGER, project_id TEXT, task_id TEXT, idle_seconds INTEGER DEFAULT 0, "
                 "active_seconds INTEGER DEFAULT 0, synced_at TEXT, server_id TEXT);"
                 "INSERT INTO sessions (local_id, started_at, stopped_at) VALUES ('kept', 'a', 'b');");
    }
    // What earlier versions left: folders and files open to everyone.
    const std::filesystem::path wide[] = {db.parent_path().parent_path(), db.parent_path(), db,
                                          db.string() + "-wal", db.string() + "-shm"};
    // The -wal and -shm files are created empty if absent. Then folders are widened to 0777 and
    // files to 0644.
    for (const auto& path : wide) {
        if (!std::filesystem::exists(path)) std::ofstream(path).flush();
        std::filesystem::permissions(path, std::filesystem::perms(std::filesystem::is_directory(path) ? 0777 : 0644));
    }

    auto store = LocalStore::open();
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto pending = (*store)->pending_sessions();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].local_id, "kept");
    // The exists check skips any of these paths that no longer exist after the open.
    for (const auto& path : wide) {
        if (std::filesystem::exists(path))
            EXPECT_EQ(mode_of(path), std::filesystem::is_directory(path) ? 0700u : 0600u) << path;
    }
    // The store narrows modes only from its own app folder down. The data directory above it is
    // expected to keep the mode it was created with.
    EXPECT_EQ(mode_of(dir_.path() / "data"), 0755u) << "the data directory itself is the user's business";
}

// Users reach their home or data directory through links of their own (a
// /home linked to /var/home, a ~/.local on another disk): the store opens
// there and keeps its rows, while a link in place of the database itself is
// still refused.
TEST_F(OpenTest, LinksAboveTheStoreAreFollowedButALinkAsTheDatabaseIsRefused) {
    namespace fs = std::filesystem;
    // Each case is a way of reaching the data directory through a link. The linked guard holds
    // that setup for this iteration, and db is the path the store is expected to end up using.
    for (const auto& c : testing_support::kLinkedDataDirs) {
        SCOPED_TRACE(c.what);
        const TempDir place;
        const testing_support::InLinkedDataDir linked(c, place.path());
        const fs::path db = c.data_dir(place.path()) / "Pelvane" / "storage" / "quorvel.db";
        {
            // The block scope closes the first store before the second open.
            auto store = LocalStore::open();
            ASSERT_TRUE(store.ok()) << store.error().text();
            ASSERT_TRUE((*store)->insert_session(stopped_session("through-a-link")).ok());
        }
        {
            auto reopened = LocalStore::open();
            ASSERT_TRUE(reopened.ok()) << reopened.error().text();
            auto pending = (*reopened)->pending_sessions();
            ASSERT_TRUE(pending.ok()) << pending.error().text();
            EXPECT_EQ(local_ids(*pending), std::vector<std::string>{"through-a-link"});
            // symlink_status does not follow links, so this checks that the database itself is a
            // real file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db)));
        }

        const testing_support::Victim victim(place.path() / "victim");
        fs::remove(db);
        // Only the database is swapped for a link to the victim file, with the linked folders
        // above left in place. The refusal text must name db exactly.
        fs::create_symlink(victim.file(), db);
        auto refused = LocalStore::open();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), "io error: refusing to use " + db.string() + ": it is a symbolic link");
        EXPECT_TRUE(victim.untouched());
    }
}

// What a hostile local user leaves where the store goes: the open fails as an
// input/output error whose text names the path, the log says so too, and
// nothing is written through the link or into the other user's place.
TEST_F(OpenTest, LinksAndOtherUsersFoldersAndFilesAreRefused) {
    using testing_support::Hostility;
    // The paths are relative, and each case below places its hostile object at one of them.
    const std::filesystem::path root = "Pelvane";
    const std::filesystem::path folder = root / "storage";
    // Each case names a hostile setup, what kind it is, and the path the refusal text must name.
    const testing_support::HostilePlace cases[] = {
        {"link in place of the root folder", Hostility::LinkToFolder, root},
        {"link in place of the store folder", Hostility::LinkToFolder, folder},
        {"link in place of the database", Hostility::LinkToFile, folder / "quorvel.db"},
        {"dangling link in place of the database", Hostility::DanglingLink, folder / "quorvel.db"},
        {"link in place of the journal", Hostility::LinkToFile, folder / "quorvel.db-journal"},
        {"link in place of the write-ahead log", Hostility::DanglingLink, folder / "quorvel.db-wal"},
        {"root folder made first by another user", Hostility::OtherUsersFolder, root},
        {"store folder of another user", Hostility::OtherUsersFolder, folder},
        {"database of another user", Hostility::OtherUsersFile, folder / "quorvel.db"},
    };
    // The callback receives the path that should be refused. not_run counts the cases that could
    // not be prepared.
    const int not_run = testing_support::for_each_hostile_place(cases, [](const auto&,
                                                                          const std::filesystem::path& refused,
                                                                          const auto&) {
        // The log is captured before opening, so only the lines written by this open are checked.
        const std::string log_before = testing_support::captured_log();
        auto store = LocalStore::open();
        // The test has already failed at this point, and the insert's result is cast away.
        if (store.ok()) {
            ADD_FAILURE() << "the store opened";
            (void)(*store)->insert_session(stopped_session("written through?"));
            return;
        }
        EXPECT_EQ(store.error().kind(), StorageError::Kind::Io);
        EXPECT_TRUE(starts_with(store.error().text(), "io error: refusing to use " + refused.string() + ": "))
            << store.error().text();
        // Cutting at the earlier length keeps only the output added during this open.
        const std::string logged = testing_support::captured_log().substr(log_before.size());
        EXPECT_NE(logged.find("ERROR [quorvel_desktop_lib] "), std::string::npos) << logged;
        EXPECT_NE(logged.find("refusing to use " + refused.string() + ": "), std::string::npos) << logged;
    });
    // Skipping after the loop still keeps any failures the cases that did run have recorded.
    if (not_run > 0) GTEST_SKIP() << not_run << " cases need root to give a folder to another user";
}

// ---- sessions ----

TEST_F(StoreTest, SessionRoundTripsEveryField) {
    // Non-ASCII text and both int64 extremes, so the round trip must be lossless for UTF-8 and for
    // integers in either direction.
    PendingSession full = stopped_session("full");
    full.project_id = "projet-é-😀";
    full.idle_seconds = std::numeric_limits<std::int64_t>::min();
    full.active_seconds = std::numeric_limits<std::int64_t>::max();
    full.server_id = "srv-9";
    // Only the required fields are filled, and every optional one stays unset.
    PendingSession sparse;
    sparse.local_id = "sparse";
    sparse.started_at = "2024-05-02T08:00:00+00:00";
    sparse.stopped_at = "2024-05-02T08:00:01+00:00";

    ASSERT_TRUE(store_->insert_session(full).ok());
    ASSERT_TRUE(store_->insert_session(sparse).ok());

    auto pending = store_->pending_sessions();
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    ASSERT_EQ(pending->size(), 2u);
    // The order is not asserted, so the rows are sorted by id: "full" comes before "sparse".
    std::sort(pending->begin(), pending->end(), [](auto& a, auto& b) { return a.local_id < b.local_id; });
    EXPECT_EQ((*pending)[0], full);
    EXPECT_EQ((*pending)[1], sparse);

    // None is stored as NULL, not as empty text or zero.
    RawDb raw(db_file());
    // The three typeof results are joined into one string, so "nullnullnull" means all three
    // columns are NULL.
    EXPECT_EQ(raw.text("SELECT typeof(duration_seconds) || typeof(project_id) || typeof(server_id) "
                       "FROM sessions WHERE local_id='sparse'"),
              "nullnullnull");
}

TEST_F(StoreTest, InsertSessionTwiceKeepsOneRowWithSecondValues) {
    PendingSession start;
    start.local_id = "s1";
    start.started_at = "2024-05-01T09:00:00+00:00";
    start.project_id = "offline-project";
    start.server_id = "stale";
    ASSERT_TRUE(store_->insert_session(start).ok());

    // The second write has a different project and no server id at all.
    PendingSession stop = stopped_session("s1");
    ASSERT_TRUE(store_->insert_session(stop).ok());

    RawDb raw(db_file());
    // One row: a repeated session id replaces the row. A repeated batch id, by contrast, fails
    // (see DuplicateBatchLocalId).
    EXPECT_EQ(raw.count("SELECT count(*) FROM sessions"), 1);
    auto pending = store_->pending_sessions();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    // Replaced whole: the old server id does not survive.
    EXPECT_EQ((*pending)[0], stop);
}

TEST_F(StoreTest, PendingSessionsSkipsRunningAndSynchronisedRows) {
    PendingSession running;
    running.local_id = "running";
    running.started_at = "2024-05-01T09:00:00+00:00";
    PendingSession synced = stopped_session("synced");
    synced.synced_at = "2024-05-01T10:00:05+00:00";
    // A row counts as pending only if it is stopped and not synced. running has no stopped_at, and
    // synced has a synced_at.
    for (const auto& s : {running, synced, stopped_session("pending-a"), stopped_session("pending-b")})
        ASSERT_TRUE(store_->insert_session(s).ok());

    auto pending = store_->pending_sessions();
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(local_ids(*pending), (std::vector<std::string>{"pending-a", "pending-b"}));
}

TEST_F(StoreTest, MarkSessionSyncedStampsRowAndReplacesServerId) {
    PendingSession s = stopped_session("s1");
    s.server_id = "old-server-id";
    ASSERT_TRUE(store_->insert_session(s).ok());
    ASSERT_TRUE(store_->insert_session(stopped_session("other")).ok());

    // The two readings bracket the call, so the stamp must fall between them.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(store_->mark_session_synced("s1", "srv-1").ok());
    const auto after = std::chrono::system_clock::now();

    RawDb raw(db_file());
    EXPECT_EQ(raw.text("SELECT server_id FROM sessions WHERE local_id='s1'"), "srv-1");
    expect_sync_stamp(raw.text("SELECT synced_at FROM sessions WHERE local_id='s1'"), before, after);
    // raw.text gives nullopt for a NULL column: the other row is untouched.
    EXPECT_EQ(raw.text("SELECT synced_at FROM sessions WHERE local_id='other'"), std::nullopt);

    auto pending = store_->pending_sessions();
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(local_ids(*pending), std::vector<std::string>{"other"});
}

TEST_F(StoreTest, MarkSyncedForUnknownIdChangesNothing) {
    ASSERT_TRUE(store_->insert_session(stopped_session("s1")).ok());
    ASSERT_TRUE(store_->insert_activity_batch(batch("b1")).ok());

    // An id that matches no row is not an error for either table.
    EXPECT_TRUE(store_->mark_session_synced("missing", "srv").ok());
    EXPECT_TRUE(store_->mark_activity_batch_synced("missing").ok());

    RawDb raw(db_file());
    EXPECT_EQ(raw.count("SELECT count(*) FROM sessions WHERE synced_at IS NULL AND server_id IS NULL"), 1);
    EXPECT_EQ(raw.count("SELECT count(*) FROM activity_batches WHERE synced_at IS NULL"), 1);
}

// Rows the store cannot read fail the whole query, even beside good rows.
TEST_F(StoreTest, UnreadableSessionColumnFailsWholeQuery) {
    struct Case {
        const char* name;
        const char* values;  // the ten columns in order
    };
    // Each list fills all ten columns by position, because the INSERT has no column list. The
    // wrong storage classes, NULLs and invalid UTF-8 here are values the store cannot turn into a
    // PendingSession field.
    const Case cases[] = {
        {"text in idle_seconds", "'x', 's', 'e', 1, NULL, NULL, 'abc', 0, NULL, NULL"},
        {"real in duration_seconds", "'x', 's', 'e', 1.5, NULL, NULL, 0, 0, NULL, NULL"},
        {"NULL in active_seconds", "'x', 's', 'e', 1, NULL, NULL, 0, NULL, NULL, NULL"},
        {"NULL in local_id", "NULL, 's', 'e', 1, NULL, NULL, 0, 0, NULL, NULL"},
        {"blob in project_id", "'x', 's', 'e', 1, x'0102', NULL, 0, 0, NULL, NULL"},
        {"blob in stopped_at", "'x', 's', x'65', 1, NULL, NULL, 0, 0, NULL, NULL"},
        {"invalid UTF-8 in task_id", "'x', 's', 'e', 1, NULL, CAST(x'C328' AS TEXT), 0, 0, NULL, NULL"},
        {"invalid UTF-8 in server_id", "'x', 's', 'e', 1, NULL, NULL, 0, 0, NULL, CAST(x'EDA080' AS TEXT)"},
    };
    // The good row stays through every case, so a failing query proves one bad row fails the whole
    // read rather than being skipped.
    ASSERT_TRUE(store_->insert_session(stopped_session("good")).ok());
    RawDb raw(db_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IS NOT also matches a row whose local_id is NULL, where != would give NULL and leave
        // that row behind for the next case.
        raw.exec(std::string("DELETE FROM sessions WHERE local_id IS NOT 'good';"
                             "INSERT INTO sessions VALUES (") +
                 c.values + ");");

        auto pending = store_->pending_sessions();
        ASSERT_FALSE(pending.ok());
        EXPECT_EQ(pending.error().kind(), StorageError::Kind::Sqlite);
        EXPECT_TRUE(starts_with(pending.error().text(), "sqlite error: ")) << pending.error().text();
    }
}

// ---- activity batches ----

TEST_F(StoreTest, BatchRoundTripsAndStoresCompactJsonArray) {
    // An object with mixed value types, an array and a bare string, so each element must be
    // written and read back as itself.
    PendingActivityBatch b = batch("b1", {json{{"app_name", "Firefox"},
                                               {"duration_seconds", 12},
                                               {"is_browser", false},
                                               {"url", nullptr},
                                               {"window_title", "Ünïcode — 😀"}},
                                          json::array({1, 2.5, "x"}), json("plain")});
    // Only the id and creation time are set: no user, no session, and an empty payload.
    PendingActivityBatch bare;
    bare.local_id = "b2";
    bare.created_at = "2024-05-01T09:06:00+00:00";
    ASSERT_TRUE(store_->insert_activity_batch(b).ok());
    ASSERT_TRUE(store_->insert_activity_batch(bare).ok());

    RawDb raw(db_file());
    // Compact form: no spaces, object keys in the order shown, and non-ASCII text kept as is
    // rather than escaped.
    EXPECT_EQ(raw.text("SELECT payload FROM activity_batches WHERE local_id='b1'"),
              R"([{"app_name":"Firefox","duration_seconds":12,"is_browser":false,"url":null,)"
              R"("window_title":"Ünïcode — 😀"},[1,2.5,"x"],"plain"])");
    // The empty list is stored as the text of an empty array.
    EXPECT_EQ(raw.text("SELECT payload FROM activity_batches WHERE local_id='b2'"), "[]");
    EXPECT_EQ(raw.text("SELECT typeof(user_id) || typeof(session_id) || typeof(synced_at) "
                       "FROM activity_batches WHERE local_id='b2'"),
              "nullnullnull");

    auto pending = store_->pending_activity_batches();
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    ASSERT_EQ(pending->size(), 2u);
    std::sort(pending->begin(), pending->end(), [](auto& x, auto& y) { return x.local_id < y.local_id; });
    EXPECT_EQ((*pending)[0], b);
    EXPECT_EQ((*pending)[1], bare);
}

TEST_F(StoreTest, PayloadThatIsNotOneJsonArrayReadsAsEmptyList) {
    struct Case {
        const char* stored;
        std::vector<json> expected;
    };
    // Everything that is not a single JSON array with only white space around it must read back as
    // an empty list, and not as an error.
    const Case cases[] = {
        {R"({"app_name":"x"})", {}},
        {"null", {}},
        {"42", {}},
        {R"("[1]")", {}},
        {"[1, 2", {}},
        {"not json", {}},
        {"", {}},
        {"[1] [2]", {}},
        {"[1] trailing", {}},
        {"[1],", {}},
        // Sanity rows: white space around a real array is still an array.
        {" [ 1 , {\"a\" : null} ]\n", {json(1), json{{"a", nullptr}}}},
        {"[]", {}},
    };
    RawDb raw(db_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        raw.exec("DELETE FROM activity_batches");
        // A prepared statement with a bound parameter puts each text in verbatim, the empty one
        // and the ones with quotes included.
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.handle(),
                                     "INSERT INTO activity_batches (local_id, user_id, payload, created_at) "
                                     "VALUES ('b', 'u', ?1, 'c')",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        // SQLITE_STATIC is enough, because c.stored is a string literal that outlives the
        // statement.
        sqlite3_bind_text(stmt, 1, c.stored, -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);

        auto pending = store_->pending_activity_batches();
        ASSERT_TRUE(pending.ok()) << pending.error().text();
        ASSERT_EQ(pending->size(), 1u);
        EXPECT_EQ((*pending)[0].local_id, "b");
        EXPECT_EQ((*pending)[0].user_id, "u");
        EXPECT_EQ((*pending)[0].payload, c.expected);
    }
}

TEST_F(StoreTest, DuplicateBatchLocalIdIsSqliteErrorAndKeepsFirstRow) {
    ASSERT_TRUE(store_->insert_activity_batch(batch("b1", {json("first")})).ok());

    // Unlike insert_session, a repeated id is not replaced here.
    auto second = store_->insert_activity_batch(batch("b1", {json("second")}));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), StorageError::Kind::Sqlite);
    EXPECT_TRUE(starts_with(second.error().text(), "sqlite error: UNIQUE constraint failed"))
        << second.error().text();

    auto pending = store_->pending_activity_batches();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].payload, std::vector<json>{json("first")});
}

TEST_F(StoreTest, PayloadThatCannotBeEncodedIsJsonErrorAndWritesNothing) {
    // The window title holds bytes that the JSON encoder rejects.
    auto result = store_->insert_activity_batch(batch("b1", {json{{"window_title", "bad \xC3\x28 byte"}}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Json);
    EXPECT_TRUE(starts_with(result.error().text(), "json encoding error: ")) << result.error().text();

    RawDb raw(db_file());
    // Encoding fails before anything reaches the table, so no row exists.
    EXPECT_EQ(raw.count("SELECT count(*) FROM activity_batches"), 0);
}

TEST_F(StoreTest, MarkActivityBatchSyncedStampsRowAndRemovesItFromPending) {
    ASSERT_TRUE(store_->insert_activity_batch(batch("b1")).ok());
    ASSERT_TRUE(store_->insert_activity_batch(batch("b2")).ok());

    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(store_->mark_activity_batch_synced("b1").ok());
    const auto after = std::chrono::system_clock::now();

    RawDb raw(db_file());
    expect_sync_stamp(raw.text("SELECT synced_at FROM activity_batches WHERE local_id='b1'"), before, after);
    auto pending = store_->pending_activity_batches();
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].local_id, "b2");
}

TEST_F(StoreTest, UnreadableBatchColumnFailsWholeQuery) {
    struct Case {
        const char* name;
        const char* values;  // local_id, user_id, session_id, payload, created_at, synced_at
    };
    const Case cases[] = {
        {"NULL in local_id", "NULL, 'u', 's', '[]', 'c', NULL"},
        {"blob in user_id", "'x', x'00', 's', '[]', 'c', NULL"},
        {"integer in session_id", "'x', 'u', 7, '[]', 'c', NULL"},
        {"blob in payload", "'x', 'u', 's', x'5B5D', 'c', NULL"},
        {"invalid UTF-8 in payload", "'x', 'u', 's', CAST(x'5BFF5D' AS TEXT), 'c', NULL"},
        {"blob in created_at", "'x', 'u', 's', '[]', x'63', NULL"},
    };
    // A good row beside each bad one, so the whole read must fail, as in the session case.
    ASSERT_TRUE(store_->insert_activity_batch(batch("good")).ok());
    RawDb raw(db_file());
    // A column declared TEXT turns a number into text, so this table keeps
    // the integer as written; the store reads it with the same statement.
    raw.exec("ALTER TABLE activity_batches RENAME TO activity_batches_typed;"
             "CREATE TABLE activity_batches (local_id, user_id, session_id, payload, created_at, synced_at);"
             "INSERT INTO activity_batches SELECT * FROM activity_batches_typed;");
    // The table is rebuilt without declared types, with the same column names in the same order,
    // so values keep their storage class.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IS NOT again, so a row with a NULL local_id is also cleared before the next case.
        raw.exec(std::string("DELETE FROM activity_batches WHERE local_id IS NOT 'good';"
                             "INSERT INTO activity_batches VALUES (") +
                 c.values + ");");

        auto pending = store_->pending_activity_batches();
        ASSERT_FALSE(pending.ok());
        EXPECT_EQ(pending.error().kind(), StorageError::Kind::Sqlite);
        EXPECT_TRUE(starts_with(pending.error().text(), "sqlite error: ")) << pending.error().text();
    }
}

// ---- one store shared by many threads ----

TEST_F(StoreTest, ConcurrentOperationsFromManyThreadsAllSucceed) {
    // Six threads times ten rounds gives 60 of each row kind.
    constexpr int kThreads = 6;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes. store_ and failures are shared
        // by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each id is unique across threads: for example, thread 2 in round 7 writes "b2-7"
                // and "s2-7".
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                // Failures are only counted inside the threads, and the tally is checked once all
                // have joined.
                if (!store_->insert_activity_batch(batch("b" + id)).ok()) ++failures;
                if (!store_->insert_session(stopped_session("s" + id)).ok()) ++failures;
                if (!store_->mark_session_synced("s" + id, "srv").ok()) ++failures;
                if (!store_->pending_activity_batches().ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    auto batches = store_->pending_activity_batches();
    ASSERT_TRUE(batches.ok());
    // No batch is ever marked, so all 60 are pending. Every session was marked right after its
    // insert, so none are.
    EXPECT_EQ(batches->size(), static_cast<std::size_t>(kThreads * kEach));
    auto sessions = store_->pending_sessions();
    ASSERT_TRUE(sessions.ok());
    EXPECT_TRUE(sessions->empty());
}

// ---- settings ----

TEST_F(StoreTest, SettingsArePutUpdatedOnlyWhenPresentListedByPrefixAndRemoved) {
    ASSERT_TRUE(store_->put_setting("rec:a", "1").ok());
    ASSERT_TRUE(store_->put_setting("rec:a", "2").ok());
    ASSERT_TRUE(store_->put_setting("rec:b", "3").ok());
    // Keys that a LIKE pattern would match with its wildcards.
    ASSERT_TRUE(store_->put_setting("recXa", "4").ok());
    ASSERT_TRUE(store_->put_setting("re%:a", "5").ok());
    ASSERT_TRUE(store_->put_setting("other", "6").ok());

    ASSERT_TRUE(store_->update_setting("rec:b", "3b").ok());
    // update_setting does not create a missing key, as the count below confirms.
    ASSERT_TRUE(store_->update_setting("rec:gone", "never").ok()) << "a missing key is no error";

    using storage::Setting;
    // The expected list is in key order, with each key's latest value.
    EXPECT_EQ(store_->settings_with_prefix("rec:").value(),
              (std::vector<Setting>{{"rec:a", "2"}, {"rec:b", "3b"}}));
    // "re%" matches only the key that literally starts with it, and not "rec:a" or "rec:b".
    EXPECT_EQ(store_->settings_with_prefix("re%").value(), (std::vector<Setting>{{"re%:a", "5"}}));
    // "rec_" matches nothing, even though a LIKE underscore would match ':' or 'X'.
    EXPECT_EQ(store_->settings_with_prefix("rec_").value(), std::vector<Setting>{});

    ASSERT_TRUE(store_->remove_setting("rec:a").ok());
    // Removing a key that is already gone succeeds.
    ASSERT_TRUE(store_->remove_setting("rec:a").ok());
    EXPECT_EQ(store_->settings_with_prefix("rec:").value(), (std::vector<Setting>{{"rec:b", "3b"}}));
    RawDb raw(db_file());
    EXPECT_EQ(raw.count("SELECT count(*) FROM settings WHERE key = 'rec:gone'"), 0);
}

TEST_F(StoreTest, ClosingFromASettingReplacesAnOpenRowKeepsAStoppedOneAndRemovesTheSetting) {
    PendingSession open_row;
    open_row.local_id = "open";
    open_row.started_at = "2024-05-01T09:00:00+00:00";
    PendingSession synced = stopped_session("synced");
    synced.synced_at = "2024-05-01T10:00:05+00:00";
    synced.server_id = "srv-1";
    for (const auto& s : {open_row, synced}) ASSERT_TRUE(store_->insert_session(s).ok());
    for (const char* key : {"k:open", "k:synced", "k:new"}) ASSERT_TRUE(store_->put_setting(key, "x").ok());

    // The same id as the synced row, but with a later stop time.
    PendingSession late = stopped_session("synced");
    late.stopped_at = "2024-05-01T11:00:00+00:00";
    struct Close {
        PendingSession row;
        const char* key;
        bool written;
    };
    // The flag says whether a row was written: the open row is replaced, the synced one is kept,
    // and a missing one is inserted.
    for (const auto& c : {Close{stopped_session("open"), "k:open", true}, Close{late, "k:synced", false},
                          Close{stopped_session("new"), "k:new", true}}) {
        const auto done = store_->close_session_from_setting(c.row, c.key);
        ASSERT_TRUE(done.ok()) << c.key;
        EXPECT_EQ(*done, c.written) << c.key;
    }

    // "synced" stays out of pending, so its stored synced_at survived the close.
    EXPECT_EQ(local_ids(store_->pending_sessions().value()), (std::vector<std::string>{"new", "open"}));
    RawDb raw(db_file());
    EXPECT_EQ(raw.text("SELECT stopped_at || ' ' || synced_at FROM sessions WHERE local_id = 'synced'"),
              "2024-05-01T10:00:00.250+00:00 2024-05-01T10:00:05+00:00")
        << "a stop already written, and shipped, is not written again";
    // All three settings are gone, including the one whose row was not written.
    EXPECT_EQ(raw.count("SELECT count(*) FROM settings"), 0);
}

TEST_F(StoreTest, ClosingFromASettingThatFailsHalfwayWritesNeitherPart) {
    ASSERT_TRUE(store_->put_setting("k:1", "x").ok());
    // The row goes in, then removing the setting fails: the row must go too.
    RawDb raw(db_file());
    // The trigger aborts any delete from settings, so the close fails after its insert has already
    // run.
    raw.exec("CREATE TRIGGER keep_settings BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const auto done = store_->close_session_from_setting(stopped_session("s1"), "k:1");
    ASSERT_FALSE(done.ok());
    // The trigger's message becomes the cause, behind the Sqlite prefix.
    EXPECT_EQ(done.error().text(), "sqlite error: kept");
    EXPECT_EQ(raw.count("SELECT count(*) FROM sessions"), 0);
    // The setting is still there, and the session count above is 0, so both parts were undone
    // together.
    EXPECT_EQ(store_->settings_with_prefix("k:").value().size(), 1u);
    // No transaction was left open: the next try goes through.
    raw.exec("DROP TRIGGER keep_settings;");
    // A second close with the trigger gone must succeed. It could not if the failed attempt had
    // left a transaction open.
    const auto retried = store_->close_session_from_setting(stopped_session("s1"), "k:1");
    ASSERT_TRUE(retried.ok());
    EXPECT_TRUE(*retried);
    EXPECT_TRUE(store_->settings_with_prefix("k:").value().empty());
    EXPECT_EQ(local_ids(store_->pending_sessions().value()), std::vector<std::string>{"s1"});
}

TEST(StorageErrorText, NamesEachCaseBeforeItsCause) {
    EXPECT_EQ(StorageError::io("Permission denied").text(), "io error: Permission denied");
    EXPECT_EQ(StorageError::sqlite("database is locked").text(), "sqlite error: database is locked");
    // to_string is found through argument-dependent lookup in the storage namespace.
    EXPECT_EQ(to_string(StorageError::json("bad byte")), "json encoding error: bad byte");
    // cause() returns the text alone, without the prefix.
    EXPECT_EQ(StorageError::sqlite("x").cause(), "x");
}

}  // namespace
