// The idle measurement on real headless compositors: sway 1.7, whose
// wlroots offers only KDE's older idle protocol, and KWin, which offers
// ext-idle-notify-v1 too; keys come in through each compositor's own input
// route (wtype's virtual keyboard on sway, fake input on KWin).
#include "idle/platform_linux/idle_seconds.hpp"
#include "idle/platform_linux/wayland_idle.hpp"
#include "idle/platform_linux/x11_idle.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland_compositor.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using idle::platform_linux::idle_seconds;
using idle::platform_linux::wayland_idle_seconds;
using idle::platform_linux::x11_idle_seconds;
using testing_support::ScopedEnv;
using testing_support::WaylandCompositor;
using Clock = std::chrono::steady_clock;
using Kind = WaylandCompositor::Kind;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Whole seconds since `t`: an idle time counted from an input at or after
// `t` can never exceed it, so a call within a second of the input reads 0.
std::uint64_t seconds_since(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(Clock::now() - t).count();
}

// The agent's own environment on that desktop: the compositor's socket and
// no X server, so that only the compositor can answer.
struct OnCompositor {
    explicit OnCompositor(const WaylandCompositor& c)
        : wayland("WAYLAND_DISPLAY", c.socket().c_str()),
          runtime("XDG_RUNTIME_DIR", c.runtime_dir().c_str()),
          display("DISPLAY", nullptr) {}
    ScopedEnv wayland, runtime, display;
};

class CompositorIdle : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (const std::string missing = WaylandCompositor::missing(GetParam()); !missing.empty()) GTEST_SKIP() << missing;
        compositor_ = std::make_unique<WaylandCompositor>(GetParam());
        ASSERT_TRUE(compositor_->started()) << compositor_->why_not();
    }
    std::unique_ptr<WaylandCompositor> compositor_;
};

TEST_P(CompositorIdle, GrowsWithoutInputAndFallsToZeroAfterAKey) {
    OnCompositor env(*compositor_);
    // The count starts with the first question: input before it is not known.
    const auto first_asked = Clock::now();
    ASSERT_TRUE(wait_until([] { return wayland_idle_seconds().has_value(); }, 30s));

    ASSERT_TRUE(wait_until([] { return idle_seconds() >= 3; }, 60s)) << "idle never grew";
    const auto grown = idle_seconds();
    EXPECT_LE(grown, seconds_since(first_asked));
    EXPECT_GE(idle_seconds(), grown) << "idle went back without input";

    const auto before_key = Clock::now();
    ASSERT_TRUE(compositor_->press_key());
    // The compositor has taken the key when the tool returns, and each answer
    // follows a round trip, so the very next answer has seen it.
    EXPECT_LE(idle_seconds(), seconds_since(before_key)) << "was " << grown << " before the key";

    // And it grows again from there.
    ASSERT_TRUE(wait_until([] { return idle_seconds() >= 2; }, 60s));
    EXPECT_LE(idle_seconds(), seconds_since(before_key));
}

TEST_P(CompositorIdle, OverridesTheXServerAndComesBackAfterTheCompositorRestarts) {
    testing_support::Xvfb x(320, 240);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    OnCompositor env(*compositor_);
    ScopedEnv display("DISPLAY", x.display().c_str());
    ASSERT_TRUE(wait_until([] { return wayland_idle_seconds().has_value(); }, 30s));

    // X11 keeps counting from its start while the compositor sees keys: the
    // compositor's figure is the one given.
    ASSERT_TRUE(wait_until([] { return x11_idle_seconds().value_or(0) >= 3; }, 60s));
    const auto before_key = Clock::now();
    ASSERT_TRUE(compositor_->press_key());
    EXPECT_LE(idle_seconds(), seconds_since(before_key));
    EXPECT_GE(x11_idle_seconds().value_or(0), 3u);

    // Gone: none from the compositor, so X11's figure stands.
    compositor_->stop();
    ASSERT_TRUE(wait_until([] { return !wayland_idle_seconds().has_value(); }, 30s));
    EXPECT_GE(idle_seconds(), 3u);

    // Back at the same socket: asked again without the caller doing anything.
    ASSERT_TRUE(compositor_->restart()) << compositor_->why_not();
    ASSERT_TRUE(wait_until([] { return wayland_idle_seconds().has_value(); }, 30s));
    EXPECT_LT(idle_seconds(), x11_idle_seconds().value_or(0));
}

TEST_P(CompositorIdle, CallersOnManyThreadsShareOneAnswer) {
    OnCompositor env(*compositor_);
    ASSERT_TRUE(wait_until([] { return idle_seconds() >= 2; }, 60s));
    std::vector<std::thread> callers;
    std::atomic<int> wrong = 0;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            for (int n = 0; n < 50; ++n)
                if (idle_seconds() < 2) ++wrong;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Compositors, CompositorIdle, testing::Values(Kind::sway, Kind::kwin),
                         [](const auto& info) { return std::string(info.param == Kind::sway ? "sway" : "kwin"); });

TEST(WaylandIdle, NoneWhereNoCompositorAnswers) {
    testing_support::TempDir dir;
    const std::string not_a_socket = (dir.path() / "wayland-9").string();
    std::ofstream(not_a_socket) << "x";
    // A compositor that hangs: the connection is taken, nothing ever answers.
    const std::string silent = (dir.path() / "wayland-8").string();
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    silent.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 8), 0);
    struct Case {
        const char* what;
        const char* wayland_display;  // null: unset
        const char* runtime_dir;
    };
    const Case cases[] = {
        {"no WAYLAND_DISPLAY", nullptr, dir.path().c_str()},
        {"an empty WAYLAND_DISPLAY", "", dir.path().c_str()},
        {"no socket there", "wayland-7", dir.path().c_str()},
        {"a name but no runtime folder", "wayland-7", nullptr},
        {"a plain file", not_a_socket.c_str(), nullptr},
        {"a compositor that never answers", silent.c_str(), nullptr},
        {"the same, asked again", silent.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_FALSE(wayland_idle_seconds().has_value()) << c.what;
        ScopedEnv display("DISPLAY", nullptr);
        EXPECT_EQ(idle_seconds(), 0u) << c.what;
    }
    close(listening);
}

}  // namespace
