// The probe's tool back-ends: the companion extension's reply, Hyprland and
// sway, with stand-in tools that print recorded answers. No X server is
// reachable here, so the X11 back-end yields nothing and the tools are asked.
#include "activity/get_active_app.hpp"
#include "activity/platform_linux/current.hpp"
#include "activity/platform_linux/tool_replies.hpp"

#include <gtest/gtest.h>

#include "tests/activity/active_window_print.hpp"

#include <dlfcn.h>
#include <spawn.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "tests/activity/repeated_text.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/support/standin_tools.hpp"

namespace {

// Every start of a tool in this test program, by the tool's name: a start
// that fails because the tool is missing leaves no other trace.
std::atomic<int> wayland_tool_starts{0};

}  // namespace

// Takes the place of the C library's function for this program, counts the
// starts of the Wayland tools and hands every call on unchanged.
extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
    if (std::strcmp(file, "hyprctl") == 0 || std::strcmp(file, "swaymsg") == 0) ++wayland_tool_starts;
    return real(pid, file, actions, attributes, argv, envp);
}

namespace {

using activity::ActiveWindow;
using activity::platform_linux::current;
using activity::platform_linux::parse_focused_reply;
using activity_test::repeated;
using testing_support::ScopedEnv;

std::optional<ActiveWindow> window(std::string app, std::optional<std::string> title) {
    return ActiveWindow{std::move(app), std::move(title), std::nullopt};
}

TEST(FocusedReply, GdbusTupleIsUnescapedAndRead) {
    struct Case {
        std::string out;
        std::optional<ActiveWindow> expected;
    } cases[] = {
        {R"(('{"app":"Files","title":""}',))" "\n", window("Files", std::nullopt)},
        {R"(('{"app":"Term","title":"Bob\'s shell"}',))", window("Term", "Bob's shell")},
        {R"(('{"app":"Term","title":"C:\\\\tmp \\"x\\" \\u0027y\\u0027 caf\\u00e9"}',))",
         window("Term", "C:\\tmp \"x\" 'y' caf\xc3\xa9")},
        {R"(('  {"app":"A"}  ',))", window("A", std::nullopt)},
        {R"(('{"app":"A","title":7}',))", window("A", std::nullopt)},
        {R"(('{"title":"t"}',))", std::nullopt},
        {R"(('{"app":"","title":"t"}',))", std::nullopt},
        {R"(('{"app":5}',))", std::nullopt},
        {R"(('["app"]',))", std::nullopt},
        {R"(('{"app":"A"} x',))", std::nullopt},
        {R"(('{"app":"A"',))", std::nullopt},
        {R"(("{\"app\":\"it's\"}",))", std::nullopt},
        {"('", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_focused_reply(c.out), c.expected) << c.out;
}

class ToolBackendTest : public ::testing::Test {
protected:
    ToolBackendTest() {
        tools_.install("hyprctl", "", 1);
        tools_.install("swaymsg", "", 1);
    }
    testing_support::PrivateBus bus_;
    ScopedEnv bus_address_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
    ScopedEnv display_{"DISPLAY", ":4711"};
    ScopedEnv bundled_{"LD_LIBRARY_PATH", "/opt/bundle/lib"};
    // The compositors' variables, by which each tool finds its compositor.
    ScopedEnv hyprland_{"HYPRLAND_INSTANCE_SIGNATURE", "test"};
    ScopedEnv sway_{"SWAYSOCK", "/nonexistent/sway.sock"};
    testing_support::StandinTools tools_;
};

TEST_F(ToolBackendTest, HyprlandAnswersFirstWithTheCleanedEnvironment) {
    tools_.install("hyprctl", R"({"address":"0x1","class":"kitty","title":"vim notes.md","pid":4})");
    EXPECT_EQ(current(), window("kitty", "vim notes.md"));
    const auto calls = tools_.calls("hyprctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"activewindow", "-j"}));
    EXPECT_FALSE(calls[0].env_value("LD_LIBRARY_PATH"));
    EXPECT_TRUE(tools_.calls("swaymsg").empty());
}

TEST_F(ToolBackendTest, HyprlandWithoutAnAnswerHandsOverToSway) {
    const std::string sway = R"({"focused":true,"app_id":"foot","name":"~"})";
    struct Case {
        std::string out;
        int status;
    } cases[] = {
        {R"({"class":"kitty"})", 1},
        {"", 0},
        {R"({"class":""})", 0},
        {R"({"class":null,"title":"x"})", 0},
        {"Invalid", 0},
        {R"({"class":"kitty"}{)", 0},
        {"{\"class\":\"k\xff\"}", 0},
    };
    tools_.install("swaymsg", sway);
    for (const auto& c : cases) {
        tools_.install("hyprctl", c.out, c.status);
        tools_.forget_calls("swaymsg");
        EXPECT_EQ(current(), window("foot", "~")) << c.out;
        ASSERT_EQ(tools_.calls("swaymsg").size(), 1u);
        EXPECT_EQ(tools_.calls("swaymsg")[0].argv, (std::vector<std::string>{"-t", "get_tree", "--raw"}));
    }
}

TEST_F(ToolBackendTest, SwayTreeIsSearchedDepthFirstNodesBeforeFloatingNodes) {
    struct Case {
        const char* what;
        std::string tree;
        std::optional<ActiveWindow> expected;
    } cases[] = {
        {"nested tiled window",
         R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","nodes":[
             {"type":"con","app_id":"a","focused":false,"nodes":[]},
             {"type":"con","nodes":[{"app_id":"org.gnome.Nautilus","name":"Home","focused":true}]}]}]}]})",
         window("org.gnome.Nautilus", "Home")},
        {"floating window",
         R"({"nodes":[{"nodes":[],"floating_nodes":[{"app_id":null,"focused":true,"name":"xterm",
             "window_properties":{"class":"XTerm"}}]}]})",
         window("XTerm", "xterm")},
        {"a deep tiled node before a shallow floating one",
         R"({"nodes":[{"nodes":[{"focused":true,"app_id":"deep"}]}],"floating_nodes":[{"focused":true,"app_id":"float"}]})",
         window("deep", std::nullopt)},
        {"empty app_id beats the window class",
         R"({"focused":true,"app_id":"","window_properties":{"class":"Firefox"},"name":"Page"})",
         window("Unknown", "Page")},
        {"empty workspace",
         R"({"nodes":[{"type":"workspace","name":"3","focused":true,"nodes":[],"floating_nodes":[]}]})",
         window("Unknown", "3")},
        {"focused must be the boolean true", R"({"nodes":[{"focused":"true","app_id":"a"},{"focused":1}]})",
         std::nullopt},
        {"nodes of the wrong type are skipped", R"({"nodes":{"focused":true},"floating_nodes":[1,"x",null]})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        tools_.install("swaymsg", c.tree);
        EXPECT_EQ(current(), c.expected) << c.what;
    }
}

TEST_F(ToolBackendTest, NoBackEndAnswersGivesNull) {
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(activity::cmd_get_active_app(), nullptr);
    tools_.install("swaymsg", R"({"focused":true,"app_id":"foot","name":"~"})");
    EXPECT_EQ(activity::cmd_get_active_app().dump(),
              R"({"app_name":"foot","window_title":"~","app_bundle_id":null})");
}

TEST_F(ToolBackendTest, ToolsMissingFromThePathAreSkipped) {
    wayland_tool_starts = 0;
    ASSERT_EQ(current(), std::nullopt);
    const int starts_on_the_path = wayland_tool_starts.exchange(0);
    EXPECT_EQ(starts_on_the_path, 2) << "hyprctl and swaymsg are started while they are on the path";
    tools_.forget_calls("hyprctl");
    ScopedEnv path("PATH", (tools_.dir() / "none").c_str());
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(wayland_tool_starts.load(), 0) << "a tool missing from the path is not even tried";
    EXPECT_TRUE(tools_.calls("hyprctl").empty());
}

TEST_F(ToolBackendTest, EachToolOnlyWhereItsCompositorsVariableIsSet) {
    tools_.install("hyprctl", R"({"class":"kitty"})");
    tools_.install("swaymsg", R"({"focused":true,"app_id":"foot","name":"~"})");
    struct Case {
        const char* hyprland;
        const char* swaysock;
        const char* i3sock;
        std::optional<ActiveWindow> expected;
        int starts;
    } cases[] = {
        {nullptr, nullptr, nullptr, std::nullopt, 0},
        {"", "", "", std::nullopt, 0},
        {"sig", nullptr, nullptr, window("kitty", std::nullopt), 1},
        {nullptr, "/run/sway.sock", nullptr, window("foot", "~"), 1},
        {nullptr, nullptr, "/run/i3.sock", window("foot", "~"), 1},
    };
    for (const auto& c : cases) {
        ScopedEnv hyprland("HYPRLAND_INSTANCE_SIGNATURE", c.hyprland);
        ScopedEnv sway("SWAYSOCK", c.swaysock);
        ScopedEnv i3("I3SOCK", c.i3sock);
        wayland_tool_starts = 0;
        EXPECT_EQ(current(), c.expected) << c.starts;
        EXPECT_EQ(wayland_tool_starts.load(), c.starts) << (c.hyprland ? c.hyprland : "-") << " "
                                                        << (c.swaysock ? c.swaysock : "-");
    }
}

TEST(ToolReplies, NamesAndTitlesOfMegabytesAreCutToTheBound) {
    using namespace activity::platform_linux;
    for (const std::string unit : {"a", "\xe2\x82\xac"}) {
        // About 4 MB each; the tools print what the client set.
        const auto name = "Name " + repeated(unit, (4 << 20) / unit.size());
        const auto title = "Title " + repeated(unit, (4 << 20) / unit.size());
        struct Case {
            const char* what;
            std::optional<ActiveWindow> got;
        } cases[] = {
            {"extension", parse_focused_reply("('{\"app\":\"" + name + "\",\"title\":\"" + title + "\"}',)")},
            {"hyprctl", parse_hyprland_reply(R"({"class":")" + name + R"(","title":")" + title + "\"}")},
            {"swaymsg", parse_sway_tree(R"({"nodes":[{"focused":true,"app_id":")" + name + R"(","name":")" + title +
                                        "\"}]}")},
        };
        const auto bounded_name = "Name " + repeated(unit, 1024 - 5);
        const auto bounded_title = "Title " + repeated(unit, 1024 - 6);
        for (const auto& c : cases) {
            ASSERT_TRUE(c.got && c.got->window_title) << c.what;
            EXPECT_EQ(c.got->app_name.size(), bounded_name.size()) << c.what;
            EXPECT_TRUE(c.got->app_name == bounded_name) << c.what;
            EXPECT_EQ(c.got->window_title->size(), bounded_title.size()) << c.what;
            EXPECT_TRUE(*c.got->window_title == bounded_title) << c.what;
        }
    }
}

TEST(SwayTree, DeepNestingNeitherCrashesNorOverflows) {
    // Far deeper than a recursive search could go on a worker's stack.
    const int depth = 200'000;
    std::string tree;
    tree.reserve(depth * 12 + 64);
    for (int i = 0; i < depth; ++i) tree += R"({"nodes":[)";
    tree += R"({"focused":true,"app_id":"bottom"})";
    for (int i = 0; i < depth; ++i) tree += "]}";
    EXPECT_EQ(activity::platform_linux::parse_sway_tree(tree), window("bottom", std::nullopt));
}

}  // namespace
