// The Wayland capture paths against stand-in services on a private session
// bus: the companion extension's object (answered through the real gdbus)
// and a portal that owns org.freedesktop.portal.Desktop.
#include "screenshot/capture_frames.hpp"
#include "screenshot/image_file.hpp"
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>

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
    const auto path = write_png("pelvane-screenshot-Ab12Cd.png", image);
    auto extension = start_extension(path.string());
    expect_single_frame(capture(), image);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(count_of(new_log(), kFallbackLine), 0u);
}

TEST_F(WaylandCapture, WhenTheExtensionYieldsNothingThePortalIsAsked) {
    const auto portal_image = test_image(16, 8, 77);
    const auto portal_file = write_png("portal.png", portal_image);
    fs::create_directories(dir());
    const auto junk = write_bytes("pelvane-screenshot-junk01.png", "this is no image");
    const auto target = write_png("pelvane-screenshot-tgt001.png", test_image(4, 4, 3));
    fs::create_symlink(target, dir() / "pelvane-screenshot-link01.png");
    const auto other_name = write_png("screen.png", test_image(4, 4, 4));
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
        {"no such file", (dir() / "pelvane-screenshot-miss01.png").string(), false, std::nullopt, std::nullopt},
        {"bytes that are no image", junk.string(), false, std::nullopt, junk},
        {"a path through ..", (dir() / ".." / "shots" / target.filename()).string(), false, target, std::nullopt},
        {"a symbolic link", (dir() / "pelvane-screenshot-link01.png").string(), false, target, std::nullopt},
        {"a relative path", "shots/" + target.filename().string(), false, target, std::nullopt},
        {"through /proc", "/proc/self/root" + target.string(), false, target, std::nullopt},
        {"a name our extension never gives", other_name.string(), false, other_name, std::nullopt},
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
            EXPECT_TRUE(fs::is_symlink(dir() / "pelvane-screenshot-link01.png"));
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
    const auto cut_short = write_png("cut.png", test_image(60, 40, 8));
    fs::resize_file(cut_short, fs::file_size(cut_short) / 2);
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
         "read portal screenshot " + (dir() / "link.png").string() + ": the file is a symbolic link", target},
        {"through /proc", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", "file:///proc/self/root" + target.string()}},
         "read portal screenshot /proc/self/root" + target.string() + ": the file lies on a system folder", target},
        {"two gigabytes", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(big_file)}},
         "read portal screenshot " + big_file.string() + ": the file is too large", big_file},
        {"no image", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(junk)}}, "decode portal screenshot failed: ",
         std::nullopt},
        {"zero bytes", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(empty)}},
         "decode portal screenshot failed: the file is empty", std::nullopt},
        {"100000 x 100000 pixels", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(huge)}},
         "decode portal screenshot failed: image of 100000x100000 pixels refused", std::nullopt},
        {"a PNG cut short", {{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(cut_short)}},
         "decode portal screenshot failed: the image file is cut short", std::nullopt},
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
    EXPECT_FALSE(fs::exists(cut_short));
}

// On Fedora Silverblue /home is a link to /var/home, and many keep Pictures
// on another disk through a link; the portal saves under Pictures.
TEST_F(WaylandCapture, LinksInTheFoldersAboveTheFileAreFollowed) {
    const fs::path root = tmp_.path() / "links";
    fs::create_directories(root / "var" / "home" / "user" / "Pictures" / "Screenshots");
    fs::create_symlink(root / "var" / "home", root / "home");
    fs::create_directories(root / "disk2" / "Pictures");
    fs::create_directories(root / "user2");
    fs::create_symlink(root / "disk2" / "Pictures", root / "user2" / "Pictures");
    struct Case {
        const char* what;
        bool portal;
        fs::path named, real;
    };
    const Case cases[] = {
        {"the extension, home through a link", false, root / "home" / "user" / "pelvane-screenshot-Home01.png",
         root / "var" / "home" / "user" / "pelvane-screenshot-Home01.png"},
        {"the extension, Pictures a link", false, root / "user2" / "Pictures" / "pelvane-screenshot-Pict01.png",
         root / "disk2" / "Pictures" / "pelvane-screenshot-Pict01.png"},
        {"the portal, home through a link", true, root / "home" / "user" / "Pictures" / "Screenshots" / "Screenshot.png",
         root / "var" / "home" / "user" / "Pictures" / "Screenshots" / "Screenshot.png"},
        {"the portal, Pictures a link", true, root / "user2" / "Pictures" / "Screenshot from today.png",
         root / "disk2" / "Pictures" / "Screenshot from today.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = test_image(12, 9, 40);
        ASSERT_TRUE(screenshot_test::save_png(image, c.real));
        auto service = c.portal ? start_portal({{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(c.named)}})
                                : start_extension(c.named.string());
        expect_single_frame(c.portal ? portal() : capture(), image);
        EXPECT_FALSE(fs::exists(c.real)) << "the file is deleted where it really lies";
    }
    EXPECT_TRUE(fs::is_symlink(root / "home"));
    EXPECT_TRUE(fs::is_symlink(root / "user2" / "Pictures"));
}

std::chrono::system_clock::time_point change_time(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// Where GNOME Shell does not run any process can own org.gnome.Shell, and the
// portal's name before the portal starts: such a peer may name any file of
// the user. Neither reading (upload) nor deleting it may follow.
TEST_F(WaylandCapture, FilesNotMadeForTheRequestAreLeftAlone) {
    const fs::path home = tmp_.path() / "home";
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Pictures");
    fs::create_directories(dir());
    const fs::path thesis = home / "Documents" / "thesis.odt";
    std::ofstream(thesis, std::ios::binary) << "PK\x03\x04 four years of work";
    const fs::path holiday = home / "Pictures" / "holiday.png";
    ASSERT_TRUE(screenshot_test::save_png(test_image(20, 10, 9), holiday));
    const fs::path leftover = dir() / "pelvane-screenshot-Old001.png";
    ASSERT_TRUE(screenshot_test::save_png(test_image(20, 10, 10), leftover));
    // Change times cannot be set back: the request is made later instead.
    const auto newest = std::max({change_time(thesis), change_time(holiday), change_time(leftover)});
    ASSERT_TRUE(testing_support::eventually(
        [&] { return std::chrono::system_clock::now() > newest + screenshot::kFileClockSlack + 1s; }, 60s));

    // Made after the wait, so only the owner is wrong.
    const bool root = geteuid() == 0;
    const fs::path strangers = dir() / "pelvane-screenshot-Nobody.png";
    ASSERT_TRUE(screenshot_test::save_png(test_image(20, 10, 11), strangers));
    if (root) {
        ASSERT_EQ(::chown(strangers.c_str(), 65534, 65534), 0);
    }

    struct Case {
        const char* what;
        bool portal;
        fs::path named;
        std::string why;  // the reason given for leaving it
        bool needs_root;
    };
    const Case cases[] = {
        {"the extension names a document", false, thesis, "not a name our extension gives", false},
        {"the extension names an image", false, holiday, "not a name our extension gives", false},
        {"the extension names an older file of its name", false, leftover,
         "the file was last changed before the request", false},
        {"the extension names a file of another user", false, strangers, "the file belongs to another user", true},
        {"the portal names a document", true, thesis, "the file was last changed before the request", false},
        {"the portal names an image", true, holiday, "the file was last changed before the request", false},
        {"the portal names a file of another user", true, strangers, "the file belongs to another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            std::printf("skipped without root: %s\n", c.what);
            continue;
        }
        const std::string before = testing_support::read_text(c.named);
        log_before_ = testing_support::captured_log();
        screenshot::CaptureResult result = support::err(std::string());
        if (c.portal) {
            auto service = start_portal({{"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(c.named)}});
            result = portal();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "read portal screenshot " + c.named.string() + ": " + c.why);
        } else {
            // No portal runs: refused by the extension path, the cycle ends without a frame.
            auto service = start_extension(c.named.string());
            result = capture();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().rfind("portal screenshot request failed: ", 0), 0u) << result.error();
            EXPECT_EQ(count_of(new_log(), "extension screenshot " + c.named.string() + " left alone: " + c.why), 1u)
                << new_log();
        }
        EXPECT_TRUE(fs::exists(c.named));
        EXPECT_EQ(testing_support::read_text(c.named), before);
    }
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

// The request path a Close went to, when it is the one that the Close's own
// sender would have made with `token`.
std::optional<std::string> closed_request(const std::string& out, const std::string& token) {
    static const std::regex close(R"(CLOSE path=\[(/org/freedesktop/portal/desktop/request/(\w+)/(\w+))\] sender=\[:([\w.]+)\])");
    for (std::sregex_iterator it(out.begin(), out.end(), close), end; it != end; ++it) {
        std::string sender = (*it)[4].str();
        std::replace(sender.begin(), sender.end(), '.', '_');
        if ((*it)[2].str() == sender && (*it)[3].str() == token) return (*it)[1].str();
    }
    return std::nullopt;
}

std::string token_in(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(REQUEST \S.*token=\[(\w+)\])")) ? m[1].str() : std::string();
}

// Whether the portal never sends the request's Response or never even
// answers the call, the wait ends once the portal that took the request
// gives up its name, and the next request goes to the new owner.
TEST_F(WaylandCapture, APortalReplacedDuringTheRequestEndsItAndTheNextRequestIsAnswered) {
    const auto image = test_image(8, 8, 21);
    const auto path = dir() / "successor.png";
    for (const char* hold : {"FAKE_HOLD", "FAKE_SILENT"}) {
        SCOPED_TRACE(hold);
        auto first = start_portal({{hold, "1"}, {"FAKE_ALLOW_REPLACEMENT", "1"}});
        // The limit lies beyond the test's patience: only the owner's change can end this wait.
        auto pending = asio::co_spawn(rt_.executor(),
                                      runtime_test::boxed(screenshot::portal_linux::capture_via_portal(3600s)),
                                      asio::use_future);
        ASSERT_TRUE(testing_support::eventually(
            [&] { return first->stdout_text().find("REQUEST") != std::string::npos; }, 20s));
        auto successor = start_portal({{"FAKE_REPLACE", "1"}, {"FAKE_RESPONSE", "0"}, {"FAKE_URI", file_uri(path)}});
        const bool ended = runtime_test::finished(pending);
        if (!ended) {
            // Nothing else ends that wait: the name must be left without owner.
            successor.reset();
            first.reset();
            pending.wait();
        }
        ASSERT_TRUE(ended) << "the request still waited for the replaced portal";
        const auto result = std::move(*pending.get());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "portal screenshot request failed: another program took over the portal's name");
        // Written only now: a file older than the request is no answer to it.
        write_png("successor.png", image);
        expect_single_frame(portal(), image);
    }
}

// A request the portal never answers (GNOME drops an answer given late to its
// dialogue) is closed once the limit passes, the capture fails saying so, and
// the next request is asked anew.
TEST_F(WaylandCapture, ARequestWithoutAnswerIsClosedAtTheLimitAndTheNextOneIsAsked) {
    const auto image = test_image(9, 7, 33);
    const auto path = dir() / "later.png";
    const std::map<std::string, std::optional<std::string>> answers{{"FAKE_RESPONSE", "0"},
                                                                    {"FAKE_URI", file_uri(path)}};
    struct Case {
        const char* name;
        const char* setting;  // what the portal leaves unanswered
    };
    for (const Case& c : {Case{"no Response", "FAKE_HOLD"}, Case{"no reply to the call", "FAKE_SILENT"}}) {
        SCOPED_TRACE(c.name);
        auto held = answers;
        held[c.setting] = "1";
        auto service = start_portal(held);
        const auto result = runtime_test::run_on(rt_, screenshot::portal_linux::capture_via_portal(1s));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  "portal screenshot request failed: no answer from the portal within 1 s; the request was closed");
        // The call reaches the portal before its Close, though perhaps after the limit on a busy machine.
        std::string token;
        ASSERT_TRUE(testing_support::eventually([&] { return !(token = token_in(service->stdout_text())).empty(); }, 20s))
            << service->stdout_text();
        EXPECT_TRUE(testing_support::eventually(
            [&] { return closed_request(service->stdout_text(), token).has_value(); }, 20s))
            << service->stdout_text();
        // A silent portal answers nothing more; one that dropped a Response answers the next request.
        if (std::string(c.setting) == "FAKE_SILENT") {
            service.reset();
            ASSERT_TRUE(testing_support::eventually([] { return !portal_runs(); }, 10s));
            service = start_portal(answers);
        }
        // Written only now: a file older than the request is no answer to it.
        write_png("later.png", image);
        expect_single_frame(portal(), image);
        EXPECT_EQ(count_of(service->stdout_text(), "REQUEST parent=[]"), std::string(c.setting) == "FAKE_HOLD" ? 2u : 1u)
            << service->stdout_text();
    }
}

TEST_F(WaylandCapture, WithoutAPortalTheRequestFailsAndNoX11GrabIsTried) {
    auto result = capture();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("portal screenshot request failed: ", 0), 0u) << result.error();
    EXPECT_EQ(count_of(new_log(), kFallbackLine), 1u);
}

}  // namespace
