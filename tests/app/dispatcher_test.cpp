#include "app/command_args.hpp"
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using app::Command;
using json = nlohmann::ordered_json;

TEST(MatchCommand, KnowsEveryCommandByItsExactName) {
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
        ASSERT_TRUE(matched.has_value()) << name;
        EXPECT_EQ(*matched, command) << name;
    }
}

TEST(MatchCommand, RejectsNearMisses) {
    for (const char* name : {"cmd_nope", "CMD_LOGIN", "cmd_Login", "cmd_login ", " cmd_login", "login",
                             "cmd_logi", "cmd_loginx", "", "cmd_", "cmd_session_info\n",
                             "cmd_request_screen_permissions"}) {
        EXPECT_FALSE(app::match_command(name).has_value()) << '"' << name << '"';
    }
}

struct ArgCase {
    const char* what;
    json args;
    bool required;
    std::optional<std::string> value;  // expected value on success
    const char* error;                 // expected error text, or null
};

TEST(CommandArgs, ReadsTextArgumentsAndRefusesOtherTypes) {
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
        const app::CommandArgs args("cmd_start_timer", c.args);
        std::optional<std::string> value;
        std::optional<std::string> error;
        if (c.required) {
            auto r = args.required_text("projectId");
            if (r) value = *r; else error = r.error();
        } else {
            auto r = args.optional_text("projectId");
            if (r) value = *r; else error = r.error();
        }
        if (c.error) {
            EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.what;
        } else {
            EXPECT_FALSE(error) << c.what << ": " << error.value_or("");
            EXPECT_EQ(value, c.value) << c.what;
        }
    }
}

// A command call answered in-process, as the page bridge would hand it over.
class RecordingCall : public framework::Invocation {
public:
    RecordingCall(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {}
    const std::string& command() const override { return command_; }
    const json& args() const override { return args_; }
    void resolve(json value) override { answers_.push_back({true, std::move(value)}); }
    void reject(std::string error) override { answers_.push_back({false, json(std::move(error))}); }
    std::vector<std::pair<bool, json>> answers_;

private:
    std::string command_;
    json args_;
};

TEST(InvokeHandler, AnswersScreenPermissionCommandsAtOnce) {
    const std::pair<const char*, json> table[] = {
        {"cmd_check_screen_permission", true},
        {"cmd_request_screen_permission", true},
        {"cmd_open_screen_settings", nullptr},
    };
    const framework::AppHandle no_app(nullptr);  // main-thread commands need no application
    for (const auto& [name, expected] : table) {
        auto call = std::make_shared<RecordingCall>(name, json{{"ignored", 1}});
        EXPECT_TRUE(app::invoke_handler(no_app, call)) << name;
        ASSERT_EQ(call->answers_.size(), 1u) << name;
        EXPECT_TRUE(call->answers_[0].first) << name;
        EXPECT_EQ(call->answers_[0].second, expected) << name;
    }
}

TEST(InvokeHandler, LeavesUnknownNamesUnhandledAndUnanswered) {
    auto call = std::make_shared<RecordingCall>("cmd_nope", json::object());
    EXPECT_FALSE(app::invoke_handler(framework::AppHandle(nullptr), call));
    EXPECT_TRUE(call->answers_.empty());
}

}  // namespace
