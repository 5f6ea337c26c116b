/*
 * Tests the command dispatch layer: match_command maps exact command names to Command values and
 * refuses near misses, CommandArgs reads text arguments with fixed error texts, and invoke_handler
 * either answers a call at once on the calling thread or hands it to the application's pool.
 * RecordingCall stores each answer and the thread that gave it under a mutex, so a test can wait
 * for a pool answer. The Dispatch fixture puts the fixture's AppState into a fresh AppCore without
 * owning it. Its destructor waits until pool tasks drop their handles. Its tests check both the
 * answers and the requests the test workspace server received.
 */
#include "app/command_args.hpp"
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/app_core.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/state_fixture.hpp"

namespace {

using app::Command;
using json = nlohmann::ordered_json;

TEST(MatchCommand, KnowsEveryCommandByItsExactName) {
    // Each command name paired with the enum value it must map to; a Command value with no row
    // here is never checked.
    const std::pair<const char*, Command> table[] = {
        {"cmd_login", Command::Login},
        {"cmd_logout", Command::Logout},
        {"cmd_session", Command::Session},
        {"cmd_register_device", Command::RegisterDevice},
        {"cmd_start_timer", Command::StartTimer},
        {"cmd_stop_timer", Command::StopTimer},
        {"cmd_get_current_timer", Command::GetCurrentTimer},
        {"cmd_sync_workspace", Command::SyncWorkspace},
        {"cmd_recent_sessions", Command::RecentSessions},
        {"cmd_open_dashboard", Command::OpenDashboard},
        {"cmd_get_active_app", Command::GetActiveApp},
        {"cmd_session_info", Command::SessionInfo},
        {"cmd_get_idle_seconds", Command::GetIdleSeconds},
        {"cmd_request_relogin", Command::RequestRelogin},
        {"cmd_request_restart", Command::RequestRestart},
        {"cmd_open_screen_settings", Command::OpenScreenSettings},
        {"cmd_check_screen_permission", Command::CheckScreenPermission},
        {"cmd_request_screen_permission", Command::RequestScreenPermission},
    };
    for (auto [name, command] : table) {
        auto matched = app::match_command(name);
        // ASSERT ends the test at the first unknown name, because the next line dereferences the
        // optional and an empty one would be undefined behaviour.
        ASSERT_TRUE(matched.has_value()) << name;
        EXPECT_EQ(*matched, command) << name;
    }
}

TEST(MatchCommand, RejectsNearMisses) {
    // Case changes, leading or trailing whitespace, a missing prefix, one letter short or extra,
    // the empty name, the bare prefix, a trailing newline and a plural: matching must be exact,
    // byte for byte, with no trimming or case folding.
    for (const char* name : {"cmd_nope", "CMD_LOGIN", "cmd_Login", "cmd_login ", " cmd_login", "login",
                             "cmd_logi", "cmd_loginx", "", "cmd_", "cmd_session_info\n",
                             "cmd_request_screen_permissions"}) {
        // The quotes around the name make whitespace-only differences visible in the failure
        // message.
        EXPECT_FALSE(app::match_command(name).has_value()) << '"' << name << '"';
    }
}

// One row of the CommandArgs table: `required` chooses required_text over optional_text, and a
// non-null `error` means only the error is compared and `value` is ignored.
struct ArgCase {
    const char* what;
    json args;
    bool required;
    std::optional<std::string> value;  // expected value on success
    const char* error;                 // expected error text, or null
};

TEST(CommandArgs, ReadsTextArgumentsAndRefusesOtherTypes) {
    // Error texts follow "invalid args `<key>` for command `<command>`: <detail>". Null passes as
    // absent for an optional key but is refused for a required one with "invalid type: null". An
    // absent required key gets "missing required key". The empty string counts as text.
    const ArgCase cases[] = {
        {"text", {{"projectId", "p1"}}, false, "p1", nullptr},
        {"absent optional", json::object(), false, std::nullopt, nullptr},
        {"null optional", {{"projectId", nullptr}}, false, std::nullopt, nullptr},
        {"number", {{"projectId", 5}}, false, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: invalid type: integer `5`, expected a string"},
        {"boolean", {{"projectId", true}}, false, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: invalid type: boolean `true`, expected a string"},
        {"object", {{"projectId", json::object()}}, false, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: invalid type: map, expected a string"},
        {"array", {{"projectId", json::array()}}, false, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: invalid type: sequence, expected a string"},
        {"required present", {{"projectId", "p1"}}, true, "p1", nullptr},
        {"required absent", json::object(), true, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: command cmd_start_timer missing required key "
         "projectId"},
        {"required null", {{"projectId", nullptr}}, true, std::nullopt,
         "invalid args `projectId` for command `cmd_start_timer`: invalid type: null, expected a string"},
        {"empty text is text", {{"projectId", ""}}, true, "", nullptr},
    };
    for (const auto& c : cases) {
        // The command name given here is the one every expected error text quotes.
        const app::CommandArgs args("cmd_start_timer", c.args);
        std::optional<std::string> value;
        std::optional<std::string> error;
        if (c.required) {
            auto r = args.required_text("projectId");
            // required_text yields the string itself; either result or error is copied into an
            // optional so both branches are compared the same way below.
            if (r) value = *r; else error = r.error();
        } else {
            auto r = args.optional_text("projectId");
            // optional_text succeeds with an optional string, so `*r` leaves `value` empty for the
            // absent and null rows without any error.
            if (r) value = *r; else error = r.error();
        }
        if (c.error) {
            EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.what;
        } else {
            // value_or("") prints the unexpected error text when one appeared.
            EXPECT_FALSE(error) << c.what << ": " << error.value_or("");
            EXPECT_EQ(value, c.value) << c.what;
        }
    }
}

// A command call answered in-process, as the page bridge would hand it over.
// Records each answer with the thread that gave it.
class RecordingCall : public framework::Invocation {
public:
    // ok is true for resolve and false for reject; a rejection's error text is kept as a JSON
    // string in `value`; `thread` is the id of the thread that answered.
    struct Answer {
        bool ok;
        json value;
        std::thread::id thread;
    };

    RecordingCall(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {}
    const std::string& command() const override { return command_; }
    const json& args() const override { return args_; }
    // Taking the current thread id here lets a test tell an answer given inside invoke_handler on
    // the caller's thread from one given later on a pool worker.
    void resolve(json value) override { record({true, std::move(value), std::this_thread::get_id()}); }
    void reject(std::string error) override { record({false, json(std::move(error)), std::this_thread::get_id()}); }

    // Returns a copy taken under the lock, so the caller can read it while pool threads may still
    // append.
    std::vector<Answer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // The first answer, once it has come; none after the timeout.
    std::optional<Answer> wait_for_answer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        // The predicate covers answers that came before the wait began and spurious wakeups; if
        // several answers came, only the first is returned.
        if (!answered_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
        return answers_.front();
    }

private:
    void record(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        // Notifying while the lock is held means a waiter cannot miss the answer between its check
        // and its wait.
        answered_.notify_all();
    }

    std::string command_;
    json args_;
    // Both are mutable so the const readers answers() and wait_for_answer() can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    std::vector<Answer> answers_;
};

TEST(InvokeHandler, AnswersScreenPermissionCommandsAtOnce) {
    // check and request answer true, and open answers null; the `ignored` argument below shows
    // none of them reads its arguments.
    const std::pair<const char*, json> table[] = {
        {"cmd_check_screen_permission", true},
        {"cmd_request_screen_permission", true},
        {"cmd_open_screen_settings", nullptr},
    };
    const framework::AppHandle no_app(nullptr);  // main-thread commands need no application
    for (const auto& [name, expected] : table) {
        auto call = std::make_shared<RecordingCall>(name, json{{"ignored", 1}});
        // invoke_handler returns true when it knows the name and took the call.
        EXPECT_TRUE(app::invoke_handler(no_app, call)) << name;
        const auto answers = call->answers();
        // Exactly one answer already present right after the call returns shows the answer was
        // given synchronously.
        ASSERT_EQ(answers.size(), 1u) << name;
        EXPECT_TRUE(answers[0].ok) << name;
        EXPECT_EQ(answers[0].value, expected) << name;
    }
}

TEST(InvokeHandler, LeavesUnknownNamesUnhandledAndUnanswered) {
    // An unknown name makes invoke_handler return false and resolve nothing, so the call is left
    // for its caller to answer.
    auto call = std::make_shared<RecordingCall>("cmd_nope", json::object());
    EXPECT_FALSE(app::invoke_handler(framework::AppHandle(nullptr), call));
    EXPECT_TRUE(call->answers().empty());
}

// The dispatcher with a real application handle: the shared state points at
// the test workspace server, and pool commands run on the application's pool.
class Dispatch : public testing_support::StateTest {
protected:
    Dispatch() {
        // The store must be open before the state is handed to the core, since pool commands read
        // it through the core.
        open_store();
        // Not owned: the fixture keeps the state, and the core goes first.
        core_->states[typeid(state::AppState)] = std::any(std::shared_ptr<state::AppState>(std::shared_ptr<void>(), &state_));
    }
    // A pool task keeps its own handle for a moment after it has answered;
    // were it the last one, the core and its pool would go down on a worker.
    ~Dispatch() override {
        // core_ and the handle app_ built from it hold two references; a higher count means a pool
        // task still holds one. After 5 s the wait gives up and destruction goes on anyway.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (core_.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Invokes the command as the page would and waits for its answer.
    RecordingCall::Answer invoke(const std::string& name, json args) {
        auto call = std::make_shared<RecordingCall>(name, std::move(args));
        // Pool commands answer from a worker thread, so the answer is awaited rather than read at
        // once.
        EXPECT_TRUE(app::invoke_handler(app_, call)) << name;
        auto answer = call->wait_for_answer();
        if (!answer) {
            ADD_FAILURE() << name << " was never answered";
            // A call that never answers counts as a failure and comes back rejected with an empty
            // thread id, so the caller's own ok checks also fail instead of reading nothing.
            return {false, json("never answered"), {}};
        }
        return *answer;
    }

    // core_ is declared before app_ so app_ is built from a core that already exists and is
    // destroyed before it.
    std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
    framework::AppHandle app_{core_};
};

// Every argument the page sends by its key reaches the body: its value comes
// back in the answer and goes out in the request the server receives. A body
// that read another key (`project_id` for `projectId`) would lose it.
TEST_F(Dispatch, EveryArgumentReachesTheAnswerAndTheServer) {
    // The page's email and password must reach both the answer's user and the body of the one
    // login request.
    const auto login = invoke("cmd_login", {{"email", testing_support::kTestEmail},
                                            {"password", testing_support::kTestPassword}});
    ASSERT_TRUE(login.ok) << login.value;
    EXPECT_EQ(login.value["user"]["email"], testing_support::kTestEmail);
    const auto sign_ins = server_.requests_to("/auth/login");
    ASSERT_EQ(sign_ins.size(), 1u);
    EXPECT_EQ(sign_ins[0].json()["email"], testing_support::kTestEmail);
    EXPECT_EQ(sign_ins[0].json()["password"], testing_support::kTestPassword);
    sign_in();  // a device id for the timer

    // The page sends camelCase keys; the answer and the server's request body carry them as
    // project_id and task_id.
    const auto started = invoke("cmd_start_timer", {{"projectId", "proj-from-page"}, {"taskId", "task-from-page"}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["project_id"], "proj-from-page");
    EXPECT_EQ(started.value["task_id"], "task-from-page");
    const auto starts = server_.requests_to("/time-sessions/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].json()["project_id"], "proj-from-page");
    EXPECT_EQ(starts[0].json()["task_id"], "task-from-page");

    const auto stopped = invoke("cmd_stop_timer", {{"notes", "notes from the page"}});
    ASSERT_TRUE(stopped.ok) << stopped.value;
    // The stop path is built from the session id the start answer returned, so only a stop of that
    // session counts.
    const auto stops = server_.requests_to("/time-sessions/" + started.value["session_id"].get<std::string>() + "/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].json()["notes"], "notes from the page");

    const json listed = {{"data", json::array({{{"id", "session-listed"}, {"startedAt", "2026-03-02T09:00:00Z"}}})}};
    // The canned list must come back unchanged: the answer is compared with the whole server body.
    server_.set_time_sessions(listed);
    // The space and slash in the user id and the '+' in the offsets only come back intact if the
    // query is encoded; an unencoded '+' would be read back as a space.
    const auto sessions = invoke("cmd_recent_sessions", {{"userId", "user from/page"},
                                                         {"from", "2026-03-01T00:00:00+01:00"},
                                                         {"to", "2026-03-31T23:59:59+01:00"}});
    ASSERT_TRUE(sessions.ok) << sessions.value;
    EXPECT_EQ(sessions.value, listed);
    const auto lists = server_.requests_to("/time-sessions");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].method, "GET");
    EXPECT_EQ(lists[0].query_param("user_id"), "user from/page");
    EXPECT_EQ(lists[0].query_param("from"), "2026-03-01T00:00:00+01:00");
    EXPECT_EQ(lists[0].query_param("to"), "2026-03-31T23:59:59+01:00");
}

// A required argument under any other key is missing: refused before the
// body runs, so nothing reaches the server.
TEST_F(Dispatch, ARequiredArgumentUnderAnotherKeyIsRefusedBeforeAnyRequest) {
    // Each case misspells one required key; the error must name the expected key, which the format
    // string inserts in both places.
    const std::pair<json, const char*> cases[] = {
        {{{"e-mail", testing_support::kTestEmail}, {"password", testing_support::kTestPassword}}, "email"},
        {{{"email", testing_support::kTestEmail}, {"pass", testing_support::kTestPassword}}, "password"},
    };
    for (const auto& [args, key] : cases) {
        const auto answer = invoke("cmd_login", args);
        EXPECT_FALSE(answer.ok) << key;
        EXPECT_EQ(answer.value, fmt::format("invalid args `{0}` for command `cmd_login`: command cmd_login missing "
                                            "required key {0}",
                                            key));
    }
    // Checked after both cases: no request at all reached the server, so refusal happens before
    // any body runs.
    EXPECT_TRUE(server_.requests().empty());
}

// Main-thread commands are answered by the dispatcher itself, on the calling
// thread, before it returns; none of them waits for the pool.
TEST_F(Dispatch, MainThreadCommandsAreAnsweredBeforeTheDispatcherReturnsOnTheCallingThread) {
    for (const char* name : {"cmd_session_info", "cmd_get_idle_seconds", "cmd_request_relogin", "cmd_request_restart",
                             "cmd_open_screen_settings", "cmd_check_screen_permission",
                             "cmd_request_screen_permission"}) {
        auto call = std::make_shared<RecordingCall>(name, json::object());
        ASSERT_TRUE(app::invoke_handler(app_, call)) << name;
        const auto answers = call->answers();
        // A second answer, or one arriving only later, would fail this count.
        ASSERT_EQ(answers.size(), 1u) << name << " is answered exactly once, before the dispatcher returns";
        // The answer came on the test's own thread, not a pool worker.
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id()) << name;
    }
    // The log-out and the restart went to the fixture's stand-in, never to
    // the desktop session that runs the test.
    ASSERT_TRUE(testing_support::eventually([&] { return tools_.calls("gnome-session-quit").size() == 2; },
                                            std::chrono::seconds(20)));
    std::vector<std::vector<std::string>> argvs;
    for (const auto& call : tools_.calls("gnome-session-quit")) argvs.push_back(call.argv);
    // The two tool calls may be recorded in either order, so the argument lists are sorted;
    // sorted, {"--logout"} comes before {"--reboot"}.
    std::sort(argvs.begin(), argvs.end());
    EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{{"--logout"}, {"--reboot"}}));
}

}  // namespace
