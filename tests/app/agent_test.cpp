// The real agent, started as its own process on the test display.
#include "tests/app/agent_fixture.hpp"
#include "tests/support/file_places.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::eventually;

class Agent : public testing_support::AgentFixture {
protected:
    std::unique_ptr<AgentProcess> start(const Env& overrides = {}) { return AgentFixture::start(QUORVEL_EXE, overrides); }

    std::vector<xcb_window_t> failure_windows() { return x11_.windows_named("Pelvane could not start"); }

    xcb_window_t wait_for_failure_window(AgentProcess& agent) {
        xcb_window_t found = 0;
        eventually([&] {
            auto w = failure_windows();
            if (!w.empty()) found = w.front();
            return found != 0 || !agent.running();
        }, kWindowLimit);
        return found;
    }

    // What start-up wrote to standard error itself, the log's copies left out.
    static std::vector<std::string> startup_lines(const std::string& err) {
        std::vector<std::string> out;
        for (auto& line : testing_support::lines_of(err))
            if (line.rfind('[', 0) != 0) out.push_back(line);
        return out;
    }

    static std::string output_of(const std::string& command) {
        std::string text;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
            pclose(pipe);
        }
        return text;
    }

    // The accessibility bus of the test's session bus, started on demand.
    std::string accessibility_bus() {
        const auto reply = output_of("DBUS_SESSION_BUS_ADDRESS='" + bus_.address() +
                                     "' gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                                     "--method org.a11y.Bus.GetAddress 2>&1");
        const auto open = reply.find('\''), close = reply.rfind('\'');
        if (open == std::string::npos || close <= open) return {};
        return reply.substr(open + 1, close - open - 1);
    }

    // The labels and buttons of the process's window as a screen reader
    // finds them; its one button is pressed after reading.
    nlohmann::json read_and_press_failure_window(int pid, const std::string& a11y_bus) {
        const auto line = output_of("DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' AT_SPI_BUS_ADDRESS='" +
                                    a11y_bus + "' /usr/bin/python3 " QUORVEL_FAILURE_DIALOG_READER " " +
                                    std::to_string(pid));
        auto read = nlohmann::json::parse(line, nullptr, false);
        return read.is_discarded() ? nlohmann::json::object() : read;
    }
};

using testing_support::lines_of;

TEST_F(Agent, ShowsOneCentredWindowWhosePageRenders) {
    auto agent = start();
    const xcb_window_t window = wait_for_window(*agent);
    ASSERT_NE(window, 0u) << agent->stderr_text();
    EXPECT_EQ(agent_windows().size(), 1u);

    auto g = x11_.geometry(window);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 420);
    EXPECT_EQ(g->height, 600);
    EXPECT_NEAR(g->x, (x11_.screen_width() - 420) / 2, 2);
    EXPECT_NEAR(g->y, (x11_.screen_height() - 600) / 2, 2);
    EXPECT_EQ(x11_.min_size(window), (std::pair{380, 520}));
    // The desktop's top bar and activity rows name a window after its class.
    EXPECT_EQ(x11_.wm_class(window), (std::pair<std::string, std::string>{"pelvane", "Pelvane"}));

    // The page paints on the dark background: light text pixels appear.
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
    const bool painted = eventually([&] {
        px = x11_.pixels(window, w, h);
        return std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
                   return ((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) > 180 && (p & 0xFF) > 180;
               }) > 50;
    }, 30s);
    EXPECT_TRUE(painted) << agent->stderr_text();
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(px[0], 0x020617u) << "top-left pixel is the page background";
}

TEST_F(Agent, StartsItsLogWithTheStartLineInTheLogFormat) {
    auto agent = start();
    ASSERT_TRUE(eventually([&] { return lines_of(testing_support::read_text(log_file())).size() >= 2; }, 20s))
        << agent->stderr_text();
    const auto lines = lines_of(testing_support::read_text(log_file()));
    const std::regex first(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[quorvel_desktop_lib\] src/app/run\.cpp:\d+: Pelvane desktop agent starting…$)");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    EXPECT_NE(lines[1].find("] INFO [quorvel_desktop_lib] src/app/run.cpp:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(": Log file directory: " + log_file().parent_path().string()), std::string::npos)
        << lines[1];
    // Records at info and above are copied to standard error in the same format.
    EXPECT_NE(agent->stderr_text().find("INFO [quorvel_desktop_lib] src/app/run.cpp:"), std::string::npos);
}

TEST_F(Agent, WarnsOnceAtStartThatAPlainHttpServerUrlIsNotEncrypted) {
    auto agent = start({{"PELVANE_API_URL", "http://user:secret@192.0.2.1:9/base"}});
    ASSERT_NE(wait_for_window(*agent), 0u) << agent->stderr_text();
    const std::string log = testing_support::read_text(log_file());
    std::size_t warnings = 0;
    for (const auto& line : lines_of(log)) {
        if (line.find("Server URL") == std::string::npos) continue;
        ++warnings;
        EXPECT_NE(line.find("] WARN [quorvel_desktop_lib] "), std::string::npos) << line;
        EXPECT_NE(line.find("src/app/run.cpp:"), std::string::npos) << line;
        EXPECT_NE(line.find(": Server URL http://192.0.2.1:9 is not encrypted"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "the URL's password stays out of the log";
}

TEST_F(Agent, SecondStartHandsOverAndExitsZero) {
    start_window_manager();

    auto first = start();
    const xcb_window_t window = wait_for_window(*first);
    ASSERT_NE(window, 0u) << first->stderr_text();
    ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(window)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !x11_.viewable(window); }, 10s));

    auto second = start();
    EXPECT_EQ(second->wait_exit(20s), std::optional<int>(0)) << second->stderr_text();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(eventually([&] { return x11_.viewable(window) && x11_.active_window() == window; }, 10s))
        << "the first instance's window comes back to the front";
    EXPECT_EQ(agent_windows().size(), 1u) << "the second start shows no window of its own";
}

// Starting with a regular file where the data directory should be, so that
// nothing can be created under it: first with no display, then on the test's
// display with an accessibility bus that reads and presses the window.
TEST_F(Agent, AStoreThatCannotBeOpenedEndsStartWith101AndShowsTheMessageInAWindow) {
    const auto blocker = tmp_.path() / "not-a-dir";
    std::ofstream(blocker) << "x";

    auto headless = start({{"XDG_DATA_HOME", blocker.string()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(headless->wait_exit(20s), std::optional<int>(101));
    // The logger cannot start there either and says so first.
    const auto said = startup_lines(headless->stderr_text());
    ASSERT_FALSE(said.empty()) << headless->stderr_text();
    const std::string message = said.back();
    EXPECT_EQ(message.rfind("failed to initialise local store: ", 0), 0u) << message;

    const std::string a11y_bus = accessibility_bus();
    ASSERT_FALSE(a11y_bus.empty());
    auto agent = start({{"XDG_DATA_HOME", blocker.string()}, {"NO_AT_BRIDGE", std::nullopt},
                        {"AT_SPI_BUS_ADDRESS", a11y_bus}});
    ASSERT_NE(wait_for_failure_window(*agent), 0u) << agent->stderr_text();
    EXPECT_TRUE(agent->running()) << "the window waits for its button";
    EXPECT_EQ(startup_lines(agent->stderr_text()), said) << "the line comes before the window";
    EXPECT_TRUE(agent_windows().empty()) << "no main window";

    const auto seen = read_and_press_failure_window(agent->pid(), a11y_bus);
    EXPECT_EQ(seen.value("labels", nlohmann::json::array()), nlohmann::json::array({message})) << seen.dump();
    EXPECT_EQ(seen.value("buttons", nlohmann::json::array()).size(), 1u) << seen.dump();
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(101));
    EXPECT_EQ(startup_lines(agent->stderr_text()), said) << agent->stderr_text();
    EXPECT_TRUE(failure_windows().empty());
}

// A link that another user put where the store's folder goes ends the start
// like an unusable location, with a message that names the refused path, and
// the agent writes nothing into the folder the link points at.
TEST_F(Agent, ALinkInPlaceOfTheStoreFolderEndsStartWith101AndNamesIt) {
    const testing_support::Victim victim(tmp_.path() / "victim");
    const auto link = store_file().parent_path();
    testing_support::plant(testing_support::Hostility::LinkToFolder, link, victim, 0);

    auto agent = start();
    const xcb_window_t shown = wait_for_failure_window(*agent);
    ASSERT_NE(shown, 0u) << agent->stderr_text();
    EXPECT_TRUE(x11_.request_close(shown));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(101));
    EXPECT_NE(agent->stderr_text().find("failed to initialise local store: io error: refusing to use " + link.string() +
                                        ": it is a symbolic link"),
              std::string::npos)
        << agent->stderr_text();
    const std::string log = testing_support::read_text(log_file());
    EXPECT_NE(log.find("] ERROR [quorvel_desktop_lib] src/storage/local_store.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("refusing to use " + link.string()), std::string::npos) << log;
    EXPECT_TRUE(victim.untouched());
    EXPECT_TRUE(agent_windows().empty());
}

// Fedora's Silverblue links /home to /var/home, and many keep ~/.local on
// another disk: the agent starts there and keeps its store, sign-in folder,
// logs and extension where the links lead.
TEST_F(Agent, StartsAndKeepsItsFilesWhenHomeOrTheDataDirectoryIsReachedThroughALink) {
    namespace fs = std::filesystem;
    for (const auto& c : testing_support::kLinkedDataDirs) {
        SCOPED_TRACE(c.what);
        c.make(tmp_.path());
        const fs::path data_dir = c.data_dir(tmp_.path());
        auto agent = start({{"HOME", c.home_dir(tmp_.path()).string()},
                            {"XDG_DATA_HOME", c.data_home_value(tmp_.path())},
                            {"GSETTINGS_BACKEND", "memory"}});
        ASSERT_NE(wait_for_window(*agent), 0u) << agent->stderr_text();
        EXPECT_TRUE(fs::is_regular_file(data_dir / "Pelvane" / "storage" / "quorvel.db"));
        EXPECT_TRUE(fs::is_directory(data_dir / "Pelvane" / "com.quorvel.desktop"));
        const fs::path log = data_dir / "com.quorvel.desktop" / "logs" / "quorvel_rCURRENT.log";
        std::string text;
        EXPECT_TRUE(eventually(
            [&] {
                text = testing_support::read_text(log);
                return text.find("GNOME extension installed to") != std::string::npos;
            },
            20s))
            << text << agent->stderr_text();
        EXPECT_NE(text.find("Pelvane desktop agent starting\u2026"), std::string::npos) << text;
        EXPECT_NE(text.find("GNOME extension installed to " + (data_dir / "gnome-shell" / "extensions").string()),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("refusing to use"), std::string::npos) << text;
        agent->kill();
        agent->wait_exit(20s);
    }
}

TEST_F(Agent, RunsWithoutASessionBus) {
    auto agent = start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_.path() / "no-bus").string()}});
    EXPECT_NE(wait_for_window(*agent), 0u) << agent->stderr_text();
    EXPECT_TRUE(agent->running());
    EXPECT_NE(testing_support::read_text(log_file()).find("] WARN [quorvel_desktop_lib] "), std::string::npos);
}

}  // namespace
