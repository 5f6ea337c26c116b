// The shipped agent killed with SIGKILL at random moments while its upload
// loop drains the local store to the test workspace server. After every
// kill: the database is intact, no row is gone, a row is marked only when
// the server accepted it, and a row the server accepted but the agent never
// marked is still pending, so a later start sends it again.
//
// Each start waits the loop's real thirty seconds before its first pass, so
// CI runs a few kills; QUORVEL_DRAIN_KILLS asks for more
// (bench/drain_kill_run.sh runs a long series).
//
// The store lies in memory-backed folders where the machine has them: a
// SIGKILL loses nothing that the page cache holds, so the disk's syncs play
// no part in what is checked, while on a loaded disk they would set how long
// each marking (and with it the whole drain) takes.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/workspace_server.hpp"

#include "storage/local_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::Endpoint;
using testing_support::eventually;
using testing_support::Failure;
using testing_support::RecordedRequest;
using Clock = std::chrono::steady_clock;

constexpr int kSessionsWithServerId = 60;
constexpr int kSessionsWithout = 60;
constexpr int kBatches = 120;
constexpr int kRows = kSessionsWithServerId + kSessionsWithout + kBatches;
// Each upload answer is held this long, so a drain lasts a few seconds and a
// kill within (pending rows) x (this) always lands before the drain is over.
constexpr auto kAnswerDelay = 10ms;
// Fewer pending rows than this before a start, and a fresh set is stored.
constexpr std::size_t kTopUpBelow = 40;

int kill_rounds() {
    const char* asked = std::getenv("QUORVEL_DRAIN_KILLS");
    return asked ? std::max(1, std::atoi(asked)) : 2;
}

// What the database holds, read behind the agent's back.
struct StoreView {
    std::string integrity;
    std::set<std::string> all, marked;
    std::map<std::string, std::string> server_ids;  // sessions only
};

// None while the agent's lock keeps the reader out past its busy time-out:
// a drain commits one marking after another, and a reader may find each of
// its tries inside one of them.
std::optional<StoreView> try_read_store(const std::filesystem::path& file) {
    StoreView view;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    bool locked = false;
    const auto each = [&](const char* sql, auto on_row) {
        if (locked) return;
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) on_row(st);
        locked = (rc & 0xff) == SQLITE_BUSY;
        if (!locked) {
            EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    };
    const auto text = [](sqlite3_stmt* st, int i) -> std::optional<std::string> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    };
    each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { view.integrity += *text(st, 0); });
    const auto rows = [&](sqlite3_stmt* st) {
        const std::string id = *text(st, 0);
        view.all.insert(id);
        if (text(st, 1)) view.marked.insert(id);
        if (auto server_id = text(st, 2)) view.server_ids[id] = *server_id;
    };
    each("SELECT local_id, synced_at, server_id FROM sessions", rows);
    each("SELECT local_id, synced_at, NULL FROM activity_batches", rows);
    sqlite3_close(db);
    if (locked) return std::nullopt;
    return view;
}

StoreView read_store(const std::filesystem::path& file) {
    std::optional<StoreView> view;
    const bool read = eventually([&] { return (view = try_read_store(file)).has_value(); }, 120s);
    EXPECT_TRUE(read) << "the store stayed locked";
    return view.value_or(StoreView{});
}

class UploadDurability : public testing_support::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data_ = memory_dir_.path() / "data";
        std::filesystem::create_directories(data_);
        write_signed_in(server_);
        for (const char* path : {"/time-sessions/", "/activity/batch"})
            server_.fail(Endpoint::prefix("POST", path), Failure::delay(kAnswerDelay));
    }

    // Stores a fresh set of pending rows, while no agent runs.
    void seed_store() {
        const std::string set = std::to_string(sets_++);
        seeded_ += kRows;
        auto store = storage::LocalStore::open(store_file()).value();
        for (int i = 0; i < kSessionsWithServerId + kSessionsWithout; ++i) {
            const std::string id = "session-" + set + "-" + std::to_string(i);
            std::optional<std::string> server_id;
            if (i < kSessionsWithServerId) server_id = "srv-" + id;
            ASSERT_TRUE(store
                            ->insert_session({id, "2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00", 3600,
                                              "p1", "t1", 0, 3600, std::nullopt, server_id})
                            .ok());
        }
        for (int i = 0; i < kBatches; ++i) {
            const std::string id = "batch-" + set + "-" + std::to_string(i);
            ASSERT_TRUE(store
                            ->insert_activity_batch({id, "u1", "srv-1", {nlohmann::json{{"row", id}}},
                                                     "2024-05-01T09:00:05+00:00", std::nullopt})
                            .ok());
        }
    }

    // The stored row an upload request carried; empty for any other request.
    static std::string row_of(const RecordedRequest& r) {
        const std::string path = r.path();
        if (path == "/v1/time-sessions/sync") return r.json()["sessions"][0].value("id", "");
        if (path == "/v1/activity/batch") return r.json()["app_usage"][0].value("row", "");
        const std::string prefix = "/v1/time-sessions/srv-";
        if (path.starts_with(prefix) && path.ends_with("/stop"))
            return path.substr(prefix.size(), path.size() - prefix.size() - 5);
        return "";
    }

    std::size_t uploads_seen() {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += !row_of(r).empty();
        return n;
    }

    // Rows the server accepted from the `from`-th accepted request on.
    std::set<std::string> accepted_rows(std::size_t from = 0) {
        std::set<std::string> rows;
        const auto accepted = server_.accepted();
        for (std::size_t i = from; i < accepted.size(); ++i)
            if (auto row = row_of(accepted[i]); !row.empty()) rows.insert(row);
        return rows;
    }

    std::unique_ptr<AgentProcess> start_agent() {
        return start(QUORVEL_EXE, {{"PELVANE_API_URL", server_.base_url()}});
    }

    // Starts the agent and waits for its first upload; checks that the first
    // pass kept its thirty seconds.
    std::unique_ptr<AgentProcess> start_and_wait_for_drain() {
        const std::size_t before = uploads_seen();
        const auto started = Clock::now();
        auto agent = start_agent();
        const bool draining = eventually([&] { return uploads_seen() > before || !agent->running(); }, 120s);
        EXPECT_TRUE(draining && agent->running()) << agent->stderr_text();
        EXPECT_GE(Clock::now() - started, 29s) << "the first pass came before its thirty seconds";
        return agent;
    }

    // The store after a kill, checked against what the server accepted.
    void check_after_kill(const std::string& round, std::map<std::string, std::size_t>& owed) {
        SCOPED_TRACE(round);
        const StoreView view = read_store(store_file());
        EXPECT_EQ(view.integrity, "ok");
        EXPECT_EQ(view.all.size(), seeded_) << "a row was lost";
        const auto accepted = accepted_rows();
        for (const auto& id : view.marked) EXPECT_TRUE(accepted.count(id)) << id << " marked but never accepted";
        for (const auto& [id, server_id] : view.server_ids) {
            const bool had_one = std::stoi(id.substr(id.rfind('-') + 1)) < kSessionsWithServerId;
            EXPECT_EQ(server_id, had_one ? "srv-" + id : id) << "wrong server id for " << id;
        }
        // Accepted but unmarked: still pending, owed to the server again.
        const std::size_t accepted_so_far = server_.accepted().size();
        for (const auto& id : accepted)
            if (!view.marked.count(id) && !owed.count(id)) owed[id] = accepted_so_far;
    }

    // Rows not marked yet; none while a running agent keeps the store locked.
    std::optional<std::size_t> pending_now() {
        if (!std::filesystem::exists(store_file())) return 0;
        const auto view = try_read_store(store_file());
        if (!view) return std::nullopt;
        return view->all.size() - view->marked.size();
    }

    std::size_t pending() {
        if (!std::filesystem::exists(store_file())) return 0;
        const StoreView view = read_store(store_file());
        return view.all.size() - view.marked.size();
    }

    // Waits until the running agent has marked every row. However slow the
    // machine, a drain that still marks rows is left to go on; it has failed
    // once no row has been marked for `stall` (longer than the loop's wait
    // before the pass that retries a row whose marking failed).
    bool wait_until_drained(AgentProcess& agent, std::chrono::seconds stall) {
        std::optional<std::size_t> least;
        auto last_progress = Clock::now();
        while (agent.running()) {
            const auto left = pending_now();
            if (left == 0u) return true;
            if (left && (!least || *left < *least)) {
                least = left;
                last_progress = Clock::now();
            }
            if (Clock::now() - last_progress > stall) return false;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static std::filesystem::path memory_backed_base() {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
        return std::filesystem::temp_directory_path();
    }

    testing_support::TempDir memory_dir_{memory_backed_base()};
    testing_support::WorkspaceServer server_;
    int sets_ = 0;
    std::size_t seeded_ = 0;
};

TEST_F(UploadDurability, KillNineDuringADrainLosesNoRowAndMarksOnlyWhatTheServerAccepted) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    RecordProperty("seed", std::to_string(seed));
    std::map<std::string, std::size_t> owed;  // row -> accepted requests when it was found owed

    const int rounds = kill_rounds();
    for (int round = 0; round < rounds; ++round) {
        if (pending() < kTopUpBelow) seed_store();
        const auto left = static_cast<int>(pending() * (kAnswerDelay / 1ms));
        auto agent = start_and_wait_for_drain();
        if (HasFailure()) return;
        const int wait = std::uniform_int_distribution<int>(0, left - 1)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        agent->kill();
        check_after_kill("kill " + std::to_string(round + 1) + " after " + std::to_string(wait) + " ms, seed " +
                             std::to_string(seed),
                         owed);
        if (HasFailure()) return;
    }

    // A last start drains what is left.
    if (pending() > 0) {
        auto agent = start_and_wait_for_drain();
        ASSERT_TRUE(wait_until_drained(*agent, 90s)) << agent->stderr_text();
        agent->kill();
    }
    const StoreView view = read_store(store_file());
    EXPECT_EQ(view.integrity, "ok");
    EXPECT_EQ(view.marked.size(), seeded_);
    EXPECT_EQ(accepted_rows().size(), seeded_);
    for (const auto& [id, from] : owed)
        EXPECT_TRUE(accepted_rows(from).count(id)) << id << " was accepted, not marked, and never sent again";
    std::printf("%d kills (seed %u); %zu rows were accepted before their marking and sent again\n", rounds, seed,
                owed.size());
}

}  // namespace
