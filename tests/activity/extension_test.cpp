// The shipped extension.js, run in gjs on a private session bus under the name
// org.gnome.Shell, with stand-ins for the few GNOME Shell modules it imports:
// the probe, the liveness check and the screenshot call reach the real
// extension code through the real gdbus.
#include "activity/platform_linux/current.hpp"
#include "session/companion_extension.hpp"
#include "session/session_info.hpp"

#include <gtest/gtest.h>

#include "tests/activity/active_window_print.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "proc/system_command.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/standin_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using activity::ActiveWindow;
using testing_support::ScopedEnv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The shipped file with its GNOME Shell imports pointed at the stand-ins.
std::string with_standin_imports(const std::string& shipped) {
    std::string out;
    for (auto line : lines_of(shipped)) {
        if (line.starts_with("import ")) {
            line = std::regex_replace(line, std::regex("'gi://Shell'"), "'./shell.js'");
            line = std::regex_replace(line, std::regex("'resource:///org/gnome/shell/extensions/extension.js'"),
                                      "'./extension_base.js'");
        }
        out += line + "\n";
    }
    return out;
}

class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path shipped = QUORVEL_EXTENSION_DIR;
        const fs::path standins = QUORVEL_SHELL_STANDINS;
        for (const char* f : {"shell.js", "extension_base.js", "run_extension.js"})
            fs::copy_file(standins / f, dir() / f);
        const auto original = testing_support::read_text(shipped / "extension.js");
        const auto copy = with_standin_imports(original);
        // Only import lines differ: what answers is the shipped code.
        const auto a = lines_of(original), b = lines_of(copy);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                ASSERT_TRUE(a[i].starts_with("import ")) << a[i];
            }
        }
        ASSERT_NE(copy, original);
        std::ofstream(dir() / "extension.js") << copy;
        focus(R"({"app_name":"Files","wm_class":"org.gnome.Nautilus","title":"Home"})");

        shell_ = std::make_unique<testing_support::AgentProcess>(
            "/usr/bin/gjs", dir(),
            std::map<std::string, std::optional<std::string>>{
                {"PELVANE_TEST_FOCUS_FILE", (dir() / "focus.json").string()},
                {"PELVANE_TEST_METADATA", (shipped / "metadata.json").string()},
                {"PELVANE_TEST_SCREEN_IMAGE", (dir() / "screen.png").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}},
            std::vector<std::string>{"-m", (dir() / "run_extension.js").string()});
        ASSERT_TRUE(testing_support::eventually([&] { return session::bus_name_has_owner("org.gnome.Shell"); },
                                                std::chrono::seconds(30)))
            << shell_->stderr_text();
    }

    const fs::path& dir() const { return tmp_.path(); }
    void focus(const std::string& json) { std::ofstream(dir() / "focus.json") << json; }
    bool control(const char* method) {
        auto run = proc::system_command("gdbus")
                       .args({"call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/test/Control",
                              "--method"})
                       .arg(std::string("test.Control.") + method)
                       .output();
        return run && run->success();
    }

    testing_support::TempDir tmp_;
    testing_support::PrivateBus bus_;
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    // The compositors' variables, so that the stand-in tools are asked.
    ScopedEnv hyprland_{"HYPRLAND_INSTANCE_SIGNATURE", "test"};
    ScopedEnv sway_{"SWAYSOCK", "/nonexistent/sway.sock"};
    // No X server: when the extension gives no window, the tools are asked.
    ScopedEnv display_{"DISPLAY", ":4711"};
    testing_support::StandinTools tools_;
    std::unique_ptr<testing_support::AgentProcess> shell_;
};

TEST_F(ExtensionTest, FocusedWindowReachesTheProbeWhateverItsTitleHolds) {
    struct Case {
        std::string focus;
        ActiveWindow expected;
    } cases[] = {
        {R"({"app_name":"Files","wm_class":"org.gnome.Nautilus","title":"Home"})", {"Files", "Home", std::nullopt}},
        {R"({"wm_class":"org.gnome.Nautilus","title":""})", {"org.gnome.Nautilus", std::nullopt, std::nullopt}},
        {R"({"app_name":"Terminal","title":"Bob's \"shell\" C:\\tmp\\'x' caf\u00e9 \ud83d\ude00 \u0001"})",
         {"Terminal", "Bob's \"shell\" C:\\tmp\\'x' caf\xc3\xa9 \xf0\x9f\x98\x80 \x01", std::nullopt}},
        {R"({"app_name":"It's","title":"'"})", {"It's", "'", std::nullopt}},
    };
    for (const auto& c : cases) {
        focus(c.focus);
        EXPECT_EQ(activity::platform_linux::current(), c.expected) << c.focus;
    }
    EXPECT_TRUE(tools_.calls("hyprctl").empty());
}

TEST_F(ExtensionTest, NothingFocusedStillAnswersSoTheExtensionCountsAsActive) {
    focus("null");
    tools_.install("hyprctl", R"({"class":"after-extension"})");
    EXPECT_EQ(activity::platform_linux::current(), (ActiveWindow{"after-extension", std::nullopt, std::nullopt}));
    ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(session::cmd_session_info(), (session::SessionInfo{"linux", "wayland", false, true, false}));
}

TEST_F(ExtensionTest, CaptureWritesAPrivateImageFile) {
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, '\x7f');
    std::ofstream(dir() / "screen.png", std::ios::binary) << image;
    const auto reply = session::call_extension("CaptureScreenshot", session::kCaptureCallLimit);
    ASSERT_TRUE(reply);
    const auto path = session::extension_reply_string(*reply);
    ASSERT_TRUE(path && !path->empty()) << *reply;
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing_support::read_text(*path), image);
    fs::remove(*path);
}

TEST_F(ExtensionTest, FailedCaptureAnswersAnEmptyPath) {
    const auto reply = session::call_extension("CaptureScreenshot", session::kCaptureCallLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(session::extension_reply_string(*reply), "");
}

TEST_F(ExtensionTest, DisableRemovesTheObjectAndEnableBringsItBack) {
    EXPECT_TRUE(session::extension_active());
    ASSERT_TRUE(control("Disable"));
    EXPECT_FALSE(session::extension_active());
    EXPECT_EQ(activity::platform_linux::current(), std::nullopt);
    ASSERT_TRUE(control("Enable"));
    EXPECT_TRUE(session::extension_active());
}

TEST(ExtensionMetadata, UuidAndShellVersionsMatchTheAgent) {
    const auto metadata =
        nlohmann::json::parse(testing_support::read_text(fs::path(QUORVEL_EXTENSION_DIR) / "metadata.json"));
    EXPECT_EQ(metadata.at("uuid"), std::string(session::kExtensionUuid));
    EXPECT_TRUE(std::string(session::kExtensionUuid).starts_with("pelvane-window-tracker@"));
    // Only the ES-module loader of GNOME 45 and later can load extension.js.
    for (const auto& v : metadata.at("shell-version")) EXPECT_GE(std::stoi(v.get<std::string>()), 45);
}

}  // namespace
