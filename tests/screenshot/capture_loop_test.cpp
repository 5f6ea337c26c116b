// The capture loop's turns with sleeps and cycles the test controls, and
// whole cycles against an X server of the test's own and the loopback
// workspace server.
#include "screenshot/capture_all.hpp"
#include "screenshot/capture_delay.hpp"
#include "screenshot/capture_loop.hpp"
#include "screenshot/metadata.hpp"
#include "support/time.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <regex>

namespace {

using namespace std::chrono_literals;
using screenshot::capture_delay_seconds;
using testing_support::Endpoint;
using testing_support::Failure;

TEST(CaptureDelay, TenSecondsFirstThenUniformWithinThePolicy) {
    std::mt19937_64 rng(7);
    EXPECT_EQ(capture_delay_seconds(true, 300, 900, rng), 10u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(capture_delay_seconds(false, 5, 7, rng), 10u);
        EXPECT_EQ(capture_delay_seconds(false, 50, 20, rng), 50u) << "a maximum below the minimum gives the minimum";
    }
    std::map<std::uint64_t, int> seen;
    for (int i = 0; i < 40000; ++i) ++seen[capture_delay_seconds(false, 300, 900, rng)];
    EXPECT_EQ(seen.begin()->first, 300u);
    EXPECT_EQ(seen.rbegin()->first, 900u) << "interval_max itself can be drawn";
    std::map<std::uint64_t, int> small;
    for (int i = 0; i < 40000; ++i) ++small[capture_delay_seconds(false, 10, 13, rng)];
    ASSERT_EQ(small.size(), 4u);
    for (auto [value, n] : small) EXPECT_NEAR(n, 10000, 400) << value;
}

TEST(CaptureDelay, TheThreadGeneratorIsSeededAfresh) {
    std::uint64_t a = 0, b = 0;
    std::thread([&] { a = screenshot::thread_generator()(); }).join();
    std::thread([&] { b = screenshot::thread_generator()(); }).join();
    EXPECT_NE(a, b);
}

class CaptureLoopTest : public testing_support::StateTest {
protected:
    CaptureLoopTest() {
        io_.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
            slept_.push_back(d.count());
            if (during_sleep_) std::exchange(during_sleep_, nullptr)();
            co_return;
        };
        io_.cycle = [this]() -> asio::awaitable<support::Status<std::string>> {
            cycles_.push_back(current_session_id());
            if (cycle_error_) co_return support::err(*std::exchange(cycle_error_, std::nullopt));
            co_return support::ok();
        };
        io_.generator = [this]() -> std::mt19937_64& { return rng_; };
    }

    void start_session(std::optional<std::string> session_id, std::string local_id = "local-1") {
        run([](state::AppState& s, std::optional<std::string> id, std::string local) -> asio::awaitable<void> {
            auto timer = co_await s.timer.lock();
            *timer = {};
            timer->session_id = std::move(id);
            timer->local_id = std::move(local);
            timer->running = true;
        }(state_, std::move(session_id), std::move(local_id)));
    }
    void stop_session() {
        run([](state::AppState& s) -> asio::awaitable<void> {
            auto timer = co_await s.timer.lock();
            *timer = {};
        }(state_));
    }
    void set_policy(std::uint64_t lo, std::uint64_t hi, bool enabled) {
        run([](state::AppState& s, state::ScreenshotPolicy p) -> asio::awaitable<void> {
            auto policy = co_await s.screenshot_policy.lock();
            *policy = p;
        }(state_, state::ScreenshotPolicy{lo, hi, enabled}));
    }
    std::optional<std::string> current_session_id() { return timer().session_id; }
    void turn() { run(loop_.turn(state_, io_)); }

    screenshot::CaptureLoop loop_;
    screenshot::LoopIo io_;
    std::mt19937_64 rng_{11};
    std::vector<long long> slept_;
    std::vector<std::optional<std::string>> cycles_;
    std::function<void()> during_sleep_;
    std::optional<std::string> cycle_error_;
};

TEST_F(CaptureLoopTest, WaitsWhileNobodyIsSignedInOrNoSessionRuns) {
    start_session("s-1");
    turn();  // signed out
    sign_in();
    stop_session();
    turn();  // no session
    EXPECT_EQ(slept_, (std::vector<long long>{15, 15}));
    EXPECT_TRUE(cycles_.empty());
}

TEST_F(CaptureLoopTest, FirstCycleAfterTenSecondsThenTheRandomDelay) {
    sign_in();
    set_policy(20, 30, true);
    start_session("s-2");
    turn();
    turn();
    ASSERT_EQ(slept_.size(), 2u);
    EXPECT_EQ(slept_[0], 10);
    EXPECT_GE(slept_[1], 20);
    EXPECT_LE(slept_[1], 30);
    EXPECT_EQ(cycles_.size(), 2u);
    EXPECT_EQ(loop_.last_session_key(), "s-2");
    const auto log = testing_support::captured_log();
    EXPECT_NE(log.find("Capture cycle starting (first_for_session=true, slept 10s)"), std::string::npos);
    EXPECT_NE(log.find("Capture cycle starting (first_for_session=false, slept " + std::to_string(slept_[1]) + "s)"),
              std::string::npos);
}

TEST_F(CaptureLoopTest, ADisabledPolicyPausesWithoutForgettingTheSession) {
    sign_in();
    set_policy(20, 20, true);
    start_session("s-3");
    turn();
    set_policy(20, 20, false);
    turn();
    set_policy(20, 20, true);
    turn();
    EXPECT_EQ(slept_, (std::vector<long long>{10, 60, 20}));
    EXPECT_EQ(cycles_.size(), 2u);
}

TEST_F(CaptureLoopTest, ASessionStoppedDuringTheDelayIsNotCaptured) {
    sign_in();
    set_policy(40, 40, true);
    start_session("s-4");
    turn();
    during_sleep_ = [this] { stop_session(); };
    const auto log_before = testing_support::captured_log();
    turn();
    EXPECT_EQ(cycles_.size(), 1u);
    EXPECT_EQ(loop_.last_session_key(), std::nullopt);
    EXPECT_EQ(testing_support::captured_log().substr(log_before.size()).find("Capture cycle starting"),
              std::string::npos);
    start_session("s-5");
    turn();
    EXPECT_EQ(slept_, (std::vector<long long>{10, 40, 10}));
}

TEST_F(CaptureLoopTest, ASessionReplacedDuringTheDelayIsCapturedThenStartsAfresh) {
    sign_in();
    set_policy(40, 40, true);
    start_session("s-6");
    turn();
    during_sleep_ = [this] { start_session("s-7", "local-7"); };
    turn();
    ASSERT_EQ(cycles_.size(), 2u);
    EXPECT_EQ(cycles_[1], "s-7") << "the cycle runs for the new session";
    EXPECT_EQ(loop_.last_session_key(), "s-6");
    turn();
    EXPECT_EQ(slept_, (std::vector<long long>{10, 40, 10}));
    EXPECT_EQ(loop_.last_session_key(), "s-7");
}

TEST_F(CaptureLoopTest, AFailedFirstCycleIsFollowedByAnotherFirstCycle) {
    sign_in();
    set_policy(40, 40, true);
    start_session(std::nullopt, "local-8");  // started offline: the key is the local id
    cycle_error_ = "no monitors";
    turn();
    EXPECT_NE(testing_support::captured_log().find("screenshot capture failed: no monitors"), std::string::npos);
    EXPECT_EQ(loop_.last_session_key(), std::nullopt);
    turn();
    EXPECT_EQ(loop_.last_session_key(), "local-8");
    turn();
    EXPECT_EQ(slept_, (std::vector<long long>{10, 10, 40}));
}

// What a real sleep of the loop was asked for, and whether it has ended
// (run out or been destroyed with its runtime).
struct WatchedSleep {
    std::atomic<bool> entered{false};
    std::atomic<long long> seconds{0};
    std::atomic<bool> ended{false};
};

asio::awaitable<void> watched_sleep(std::chrono::seconds d, std::shared_ptr<WatchedSleep> watch) {
    struct EndMark {
        WatchedSleep& watch;
        ~EndMark() { watch.ended = true; }
    } mark{*watch};
    watch->seconds = d.count();
    watch->entered = true;
    co_await runtime::sleep_for(d);
}

asio::awaitable<void> endless_turns(screenshot::CaptureLoop& loop, state::AppState& state, const screenshot::LoopIo& io) {
    for (;;) co_await loop.turn(state, io);
}

// The server may send any 64-bit interval. One the steady clock cannot count
// in nanoseconds must not wrap into a sleep that ends at once: the loop
// sleeps as long as the clock holds, captures nothing meanwhile, and still
// ends with the runtime it runs on, as it does with the agent.
TEST_F(CaptureLoopTest, AnIntervalBeyondTheClockSleepsInsteadOfCapturingBackToBack) {
    using runtime::Clock;
    const long long longest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    sign_in();
    start_session("s-10");
    for (const std::uint64_t interval : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{9'300'000'000}}) {
        SCOPED_TRACE(interval);
        set_policy(interval, interval, true);
        screenshot::CaptureLoop loop;
        run(loop.turn(state_, io_));  // the session's first cycle, after its 10 seconds
        ASSERT_EQ(loop.last_session_key(), "s-10");

        const auto watch = std::make_shared<WatchedSleep>();
        const auto cycles = std::make_shared<std::atomic<int>>(0);
        screenshot::LoopIo real;
        real.sleep = [watch](std::chrono::seconds d) { return watched_sleep(d, watch); };
        real.cycle = [cycles]() -> asio::awaitable<support::Status<std::string>> {
            ++*cycles;
            co_return support::ok();
        };
        real.generator = io_.generator;
        {
            runtime::Runtime loop_runtime{1};
            loop_runtime.spawn(endless_turns(loop, state_, real));
            ASSERT_TRUE(testing_support::eventually([&] { return watch->entered.load(); }, std::chrono::seconds(20)));
            EXPECT_FALSE(testing_support::eventually([&] { return cycles->load() > 0; }, std::chrono::seconds(1)))
                << "the loop captured without its delay";
            EXPECT_EQ(watch->seconds.load(), longest);
            EXPECT_FALSE(watch->ended.load());
        }
        EXPECT_TRUE(watch->ended.load()) << "the sleeping loop ends with its runtime";
    }
}

// ---------------------------------------------------------------- one cycle

class CaptureCycleTest : public testing_support::StateTest {
protected:
    CaptureCycleTest() {
        io_.capture = []() -> asio::awaitable<screenshot::CaptureResult> { co_return screenshot::capture_all(); };
        io_.active_window = [this] { return window_; };
        io_.idle_seconds = [this] { return idle_; };
        run([](state::AppState& s) -> asio::awaitable<void> {
            auto timer = co_await s.timer.lock();
            timer->session_id = "s-9";
            timer->local_id = "local-9";
            timer->project_id = "p-9";
            timer->running = true;
        }(state_));
    }
    support::Status<std::string> cycle() { return run(screenshot::capture_encode_and_dispatch(state_, io_)); }
    std::size_t queued() {
        return run([](state::AppState& s) -> asio::awaitable<std::size_t> {
            auto frames = co_await s.retry_queue->lock();
            co_return frames->size();
        }(state_));
    }

    screenshot::CycleIo io_;
    std::optional<activity::ActiveWindow> window_ = activity::ActiveWindow{"Editor", "notes.txt", std::nullopt};
    std::uint64_t idle_ = 60;
};

TEST_F(CaptureCycleTest, EveryMonitorIsEncodedDescribedAndUploaded) {
    testing_support::Xvfb x(640, 240);
    ASSERT_FALSE(x.display().empty());
    testing_support::ScopedEnv display("DISPLAY", x.display().c_str());
    ASSERT_EQ(x.run({"xrandr", "--setmonitor", "a", "320/50x240/50+0+0", "screen"}), 0);
    ASSERT_EQ(x.run({"xrandr", "--setmonitor", "b", "320/50x200/50+320+0", "none"}), 0);
    sign_in("dev-9");
    {
        auto current = auth();
        current.user = state::UserProfile{"u-9", "u@example.com", "U", std::nullopt, std::nullopt};
        set_auth(current);
    }
    auto done = cycle();
    ASSERT_TRUE(done.ok()) << done.error();
    auto uploads = server_.requests_to("/screenshots/upload");
    ASSERT_EQ(uploads.size(), 2u);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < 2; ++i) {
        auto parts = testing_support::parse_multipart(uploads[i]).value();
        const auto m = nlohmann::ordered_json::parse(parts[0].body);
        const std::string& webp = parts[1].body;
        ids.insert(m["screenshot_id"].get<std::string>());
        EXPECT_EQ(m["user_id"], "u-9");
        EXPECT_EQ(m["session_id"], "s-9");
        EXPECT_EQ(m["project_id"], "p-9");
        EXPECT_TRUE(m["task_id"].is_null());
        EXPECT_EQ(m["device_id"], "dev-9");
        EXPECT_EQ(m["monitor_count"], 2);
        EXPECT_EQ(m["active_app_name"], "Editor");
        EXPECT_EQ(m["active_window_title"], "notes.txt");
        EXPECT_EQ(m["is_idle"], true);
        EXPECT_EQ(m["idle_duration_seconds"], 60);
        EXPECT_EQ(m["trigger_type"], "random");
        EXPECT_EQ(m["file_size_bytes"], webp.size());
        EXPECT_EQ(m["file_checksum"],
                  screenshot::sha256_hex({reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()}));
        EXPECT_TRUE(std::regex_match(m["timezone"].get<std::string>(), std::regex(R"([+-]\d\d:\d\d(:\d\d)?)")));
        EXPECT_TRUE(support::time::parse_rfc3339(m["captured_at"].get<std::string>()).has_value());
        int w = 0, h = 0;
        ASSERT_TRUE(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size(), &w, &h));
        EXPECT_EQ(m["image_width"], w);
        EXPECT_EQ(m["image_height"], h);
        EXPECT_EQ(m["monitor_index"], m["image_height"] == 240 ? 0 : 1) << "the monitors' sizes tell them apart";
    }
    EXPECT_EQ(ids.size(), 2u) << "every frame has its own id";
    EXPECT_EQ(queued(), 0u);
}

TEST_F(CaptureCycleTest, AnEncoderFailureEndsTheCycleAfterTheFramesAlreadyHandled) {
    sign_in();
    window_.reset();
    idle_ = 59;
    io_.capture = []() -> asio::awaitable<screenshot::CaptureResult> {
        std::vector<screenshot::CapturedFrame> frames(3);
        frames[0] = {std::vector<std::uint8_t>(8 * 8 * 4, 200), 8, 8, 0, 3};
        frames[1] = {std::vector<std::uint8_t>(10, 1), 8, 8, 1, 3};  // short
        frames[2] = {std::vector<std::uint8_t>(8 * 8 * 4, 100), 8, 8, 2, 3};
        co_return frames;
    };
    server_.fail(Endpoint::exact("POST", "/screenshots/upload"), Failure::status(503));
    auto done = cycle();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "ImageBuffer::from_raw failed (size mismatch)");
    EXPECT_EQ(server_.requests_to("/screenshots/upload").size(), 1u);
    EXPECT_EQ(queued(), 1u) << "the failed upload waits in the queue";
    auto parts = testing_support::parse_multipart(server_.requests_to("/screenshots/upload")[0]).value();
    const auto m = nlohmann::json::parse(parts[0].body);
    EXPECT_TRUE(m["active_app_name"].is_null());
    EXPECT_TRUE(m["active_window_title"].is_null());
    EXPECT_EQ(m["is_idle"], false);
}

TEST_F(CaptureCycleTest, ACaptureErrorEndsTheCycleBeforeAnythingElse) {
    sign_in();
    io_.capture = []() -> asio::awaitable<screenshot::CaptureResult> { co_return support::err(std::string("nope")); };
    auto done = cycle();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "nope");
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
