// The Wayland capture paths against stand-in services on a private session
// bus: the companion extension's object (answered through the real gdbus)
// and a portal that owns org.freedesktop.portal.Desktop.
#include "screenshot/capture_frames.hpp"
#include "screenshot/portal_linux/capture_via_portal.hpp"
#include "tests/app/agent_process.hpp"
#include "tests/runtime/run_on.hpp"
#include "tests/screenshot/frames.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testing_support::AgentProcess;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

constexpr const char* kFallbackLine =
    "GNOME capture extension not active yet \u2014 using portal fallback (will be silent after next login)";

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// GIO keeps one session connection per process, so the whole program shares
// one private bus. It starts only the services installed in its own folder,
// never a portal installed on the machine.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<testing_support::TempDir>();
        bus = std::make_unique<testing_support::PrivateBus>(dir->path());
        ASSERT_FALSE(bus->address().empty());
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    void TearDown() override {
        bus.reset();
        dir.reset();
    }
    static fs::path service_dir() { return dir->path() / "services"; }
    static inline std::unique_ptr<testing_support::TempDir> dir;
    static inline std::unique_ptr<testing_support::PrivateBus> bus;
};
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// A method of the bus itself, called from the test.
GVariant* call_bus(const char* method, GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

bool portal_runs() {
    GVariant* reply = call_bus("NameHasOwner", g_variant_new("(s)", kPortalName));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    if (reply) g_variant_unref(reply);
    return owned;
}

// The stand-in portal installed for the bus to start on demand, with its
// settings as arguments and its output in `out`. Uninstalled afterwards, and
// a portal the bus started is stopped.
class InstalledPortal {
public:
    InstalledPortal(const std::map<std::string, std::string>& settings, const fs::path& out)
        : file_(BusEnvironment::service_dir() / "org.freedesktop.portal.Desktop.service") {
        std::string exec = std::string("'") + FAKE_CAPTURE_SERVICES + "' 'FAKE_SERVICE=portal' 'FAKE_OUT=" +
                           out.string() + "'";
        for (const auto& [name, value] : settings) exec += " '" + name + "=" + value + "'";
        std::ofstream(file_) << "[D-BUS Service]\nName=" << kPortalName << "\nExec=" << exec << "\n";
        reload();
    }
    ~InstalledPortal() {
        if (GVariant* reply = call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", kPortalName))) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
        }
        EXPECT_TRUE(testing_support::eventually([] { return !portal_runs(); }, 10s));
        fs::remove(file_);
        reload();
    }
    InstalledPortal(const InstalledPortal&) = delete;
    InstalledPortal& operator=(const InstalledPortal&) = delete;

private:
    static void reload() {
        if (GVariant* reply = call_bus("ReloadConfig", nullptr)) g_variant_unref(reply);
    }
    fs::path file_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

screenshot::CapturedFrame test_image(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    screenshot::CapturedFrame f;
    f.width = w;
    f.height = h;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            f.rgba.insert(f.rgba.end(), {std::uint8_t(x * 9 + seed), std::uint8_t(y * 5), std::uint8_t(seed), 255});
    return f;
}

class WaylandCapture : public ::testing::Test {
protected:
    void SetUp() override {
        log_before_ = testing_support::captured_log();
        fs::create_directories(tmp_.path() / "out");
    }

    std::unique_ptr<AgentProcess> start_service(std::map<std::string, std::optional<std::string>> env) {
        env["DBUS_SESSION_BUS_ADDRESS"] = BusEnvironment::bus->address();
        auto service = std::make_unique<AgentProcess>(FAKE_CAPTURE_SERVICES, tmp_.path() / "out", env);
        EXPECT_TRUE(testing_support::eventually(
            [&] { return service->stdout_text().find("READY") != std::string::npos; }, 10s))
            << service->stderr_text();
        return service;
    }
    std::unique_ptr<AgentProcess> start_portal(std::map<std::string, std::optional<std::string>> env) {
        env["FAKE_SERVICE"] = "portal";
        return start_service(std::move(env));
    }
    std::unique_ptr<AgentProcess> start_extension(std::string reply, bool error = false) {
        std::map<std::string, std::optional<std::string>> env{{"FAKE_SERVICE", "extension"}, {"FAKE_REPLY", reply}};
        if (error) env["FAKE_REPLY_ERROR"] = "1";
        return start_service(std::move(env));
    }
    static std::string file_uri(const fs::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string out = uri;
        g_free(uri);
        return out;
    }
    fs::path write_png(const std::string& name, const screenshot::CapturedFrame& frame) {
        fs::create_directories(dir());
        const auto path = dir() / name;
        EXPECT_TRUE(screenshot_test::save_png(frame, path));
        return path;
    }
    fs::path write_bytes(const std::string& name, const std::string& bytes) {
        fs::create_directories(dir());
        const auto path = dir() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir() const { return tmp_.path() / "shots"; }
    screenshot::CaptureResult capture() { return runtime_test::run_on(rt_, screenshot::capture_frames()); }
    screenshot::CaptureResult portal() {
        return runtime_test::run_on(rt_, screenshot::portal_linux::capture_via_portal());
    }
    std::string new_log() const { return testing_support::captured_log().substr(log_before_.size()); }

    testing_support::TempDir tmp_;
    ScopedEnv session_type_{"XDG_SESSION_TYPE", "wayland"};
    std::string log_before_;
    runtime::Runtime rt_{2};
};

void expect_single_frame(const screenshot::CaptureResult& result, const screenshot::CapturedFrame& image) {
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    const auto& f = (*result)[0];
    EXPECT_EQ(f.width, image.width);
    EXPECT_EQ(f.height, image.height);
    EXPECT_EQ(f.monitor_index, 0u);
    EXPECT_EQ(f.monitor_count, 1u);
    EXPECT_TRUE(f.rgba == image.rgba) << "pixels differ";
}

TEST_F(WaylandCapture, TheExtensionsImageIsReadDeletedAndDecodedSilently) {
    const auto image = test_image(40, 30, 1);
    const auto path = write_png("extension.png", image);
    auto extension = start_extension(path.string());
    expect_single_frame(capture(), image);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(count_of(new_log(), kFallbackLine), 0u);
}

TEST_F(WaylandCapture, WhenTheExtensionYieldsNothingThePortalIsAsked) {
    const auto portal_image = test_image(16, 8, 77);
    const auto portal_file = write_png("portal.png", portal_image);
    fs::create_directories(dir());
    const auto junk = write_bytes("junk.png", "this is no image");
    const auto target = write_png("target.png", test_image(4, 4, 3));
    fs::create_symlink(target, dir() / "link.png");
    struct Case {
        const char* what;
        std::string reply;
        bool error;
        std::optional<fs::path> left_in_place;  // a file the extension named that must stay
        std::optional<fs::path> deleted;
    };
    const Case cases[] = {
        {"the call fails", "", true, std::nullopt, std::nullopt},
        {"an empty path", "", false, std::nullopt, std::nullopt},
        {"no such file", (dir() / "missing.png").string(), false, std::nullopt, std::nullopt},
        {"bytes that are no image", junk.string(), false, std::nullopt, junk},
        {"a path through ..", (dir() / ".." / "shots" / "target.png").string(), false, target, std::nullopt},
        {"a symbolic link", (dir() / "link.png").string(), false, target, std::nullopt},
        {"a relative path", "shots/target.png", false, target, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_before_ = testing_support::captured_log();
        auto extension = start_extension(c.reply, c.error);
        auto portal = start_portal({{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(portal_file)}});
        auto result = capture();
        expect_single_frame(result, portal_image);
        EXPECT_EQ(count_of(new_log(), kFallbackLine), 1u);
        EXPECT_NE(extension->stdout_text().find("REQUEST CaptureScreenshot"), std::string::npos);
        if (c.left_in_place) {
            EXPECT_TRUE(fs::exists(*c.left_in_place));
        }
        if (c.deleted) {
            EXPECT_FALSE(fs::exists(*c.deleted));
        }
        if (c.what == std::string("a symbolic link")) {
            EXPECT_TRUE(fs::is_symlink(dir() / "link.png"));
        }
        // The portal's file is consumed; put it back for the next case.
        EXPECT_FALSE(fs::exists(portal_file));
        write_png("portal.png", portal_image);
    }
}

TEST_F(WaylandCapture, ThePortalIsAskedAsItsDocumentationPrescribes) {
    const auto image = test_image(10, 10, 5);
    const auto path = write_png("shot with space%.png", image);
    auto portal = start_portal({{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(path)}});
    expect_single_frame(this->portal(), image);
    EXPECT_FALSE(fs::exists(path));
    std::smatch m;
    const std::string out = portal->stdout_text();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(REQUEST parent=\[\] token=\[(\w+)\] modal=0 interactive=0)")))
        << out;
    EXPECT_FALSE(m[1].str().empty());
}

TEST_F(WaylandCapture, PortalFailuresCarryTheirTexts) {
    const auto junk = write_bytes("junk.png", "\x89PNG\r\n\x1a\n but nothing after");
    const auto empty = write_bytes("empty.png", "");
    // A PNG header claiming 100000 x 100000 pixels, and nothing behind it.
    std::string huge_header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 29);
    const auto huge = write_bytes("huge.png", huge_header);
    const auto big_file = dir() / "two-gigabytes.png";
    {
        const int fd = open(big_file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0);  // sparse
        close(fd);
    }
    const auto target = write_png("target.png", test_image(4, 4, 3));
    fs::create_symlink(target, dir() / "link.png");
    const std::string dotted = "file://" + dir().string() + "/../shots/target.png";

    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;  // the error's beginning
        std::optional<fs::path> still_there;
    };
    const Case cases[] = {
        {"refused by the user", {{"FAKE_RESPONSE", "1"}}, "portal screenshot denied/failed: ", std::nullopt},
        {"ended otherwise", {{"FAKE_RESPONSE", "2"}}, "portal screenshot denied/failed: ", std::nullopt},
        {"no uri", {{"FAKE_RESPONSE", "0"}, {"FAKE_NO_URI", "1"}}, "portal screenshot denied/failed: ", std::nullopt},
        {"not a file URI", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", "https://example.com/s.png"}},
         "portal returned non-file URI: https://example.com/s.png", std::nullopt},
        {"a remote host", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", "file://elsewhere/tmp/s.png"}},
         "portal returned non-file URI: file://elsewhere/tmp/s.png", std::nullopt},
        {"unreadable", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(dir() / "missing.png")}},
         "read portal screenshot " + (dir() / "missing.png").string() + ": No such file or directory", std::nullopt},
        {"a path through ..", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", dotted}}, "read portal screenshot ", target},
        {"a symbolic link", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(dir() / "link.png")}},
         "read portal screenshot " + (dir() / "link.png").string() + ": the path goes through a symbolic link", target},
        {"two gigabytes", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(big_file)}},
         "read portal screenshot " + big_file.string() + ": the file is too large", big_file},
        {"no image", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(junk)}}, "decode portal screenshot failed: ",
         std::nullopt},
        {"zero bytes", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(empty)}},
         "decode portal screenshot failed: the file is empty", std::nullopt},
        {"100000 x 100000 pixels", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(huge)}},
         "decode portal screenshot failed: image of 100000x100000 pixels refused", std::nullopt},
        {"the portal leaves the bus", {{"FAKE_VANISH", "1"}},
         "portal screenshot request failed: the portal left the session bus", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto service = start_portal(c.env);
        auto result = portal();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
        if (c.still_there) {
            EXPECT_TRUE(fs::exists(*c.still_there));
        }
    }
    EXPECT_FALSE(fs::exists(junk)) << "a file read is deleted even when it does not decode";
}

TEST_F(WaylandCapture, AnInstalledPortalThatDoesNotRunIsStartedForTheRequest) {
    const auto image = test_image(12, 6, 9);
    const auto path = write_png("started.png", image);
    const auto out = tmp_.path() / "out" / "started-portal.out";
    InstalledPortal installed({{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(path)}}, out);
    ASSERT_FALSE(portal_runs());
    expect_single_frame(portal(), image);
    const std::string text = testing_support::read_text(out);
    EXPECT_NE(text.find("READY started by the bus"), std::string::npos) << text;
    EXPECT_NE(text.find("REQUEST parent=[]"), std::string::npos) << text;
}

TEST_F(WaylandCapture, APortalReplacedDuringTheRequestEndsItAndTheNextRequestIsAnswered) {
    const auto image = test_image(8, 8, 21);
    const auto path = write_png("successor.png", image);
    auto first = start_portal({{"FAKE_HOLD", "1"}, {"FAKE_ALLOW_REPLACEMENT", "1"}});
    auto pending = asio::co_spawn(rt_.executor(), runtime_test::boxed(screenshot::portal_linux::capture_via_portal()),
                                  asio::use_future);
    ASSERT_TRUE(testing_support::eventually(
        [&] { return first->stdout_text().find("REQUEST") != std::string::npos; }, 20s));
    auto successor = start_portal({{"FAKE_REPLACE", "1"}, {"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(path)}});
    const bool ended = runtime_test::finished(pending);
    if (!ended) {
        // Nothing else ends that wait: the name must be left without owner.
        successor.reset();
        pending.wait();
    }
    ASSERT_TRUE(ended) << "the request still waited for the replaced portal";
    const auto result = std::move(*pending.get());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "portal screenshot request failed: another program took over the portal's name");
    expect_single_frame(portal(), image);
}

TEST_F(WaylandCapture, WithoutAPortalTheRequestFailsAndNoX11GrabIsTried) {
    auto result = capture();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("portal screenshot request failed: ", 0), 0u) << result.error();
    EXPECT_EQ(count_of(new_log(), kFallbackLine), 1u);
}

}  // namespace
