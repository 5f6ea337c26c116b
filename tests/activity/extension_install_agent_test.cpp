// The installer inside the real agent's start: a refused extension folder
// costs the extension, never the start.
#include "session/companion_extension.hpp"
#include "tests/app/agent_fixture.hpp"
#include "tests/support/file_places.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

class ExtensionInstallAgentTest : public testing_support::AgentFixture {};

TEST_F(ExtensionInstallAgentTest, ALinkInPlaceOfTheExtensionsFileIsRefusedAndTheAgentStillStarts) {
    const testing_support::Victim victim(tmp_.path() / "victim");
    const auto link = data_ / "gnome-shell" / "extensions" / std::string(session::kExtensionUuid) / "extension.js";
    testing_support::plant(testing_support::Hostility::LinkToFile, link, victim, 0);

    // GNOME's setting in memory only: the test's desktop keeps its own.
    auto agent = start(QUORVEL_EXE, {{"GSETTINGS_BACKEND", "memory"}});
    EXPECT_NE(wait_for_window(*agent), 0u) << agent->stderr_text();
    EXPECT_TRUE(agent->running());
    std::string log;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            log = testing_support::read_text(log_file());
            return log.find("GNOME extension installed to") != std::string::npos;
        },
        20s))
        << log;
    EXPECT_NE(log.find("] WARN [quorvel_desktop_lib::activity::platform_linux] "), std::string::npos) << log;
    EXPECT_NE(log.find("GNOME extension not installed: refusing to use " + link.string() + ": it is a symbolic link"),
              std::string::npos)
        << log;
    EXPECT_TRUE(victim.untouched());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
