/*
 * Brings up a headless GNOME Shell for tests inside the temporary folder: a private session bus
 * (able to start dconf) and a private system bus, then gnome-shell with a fresh runtime folder per
 * start, then Wayland windows and key presses inside it. The constructor starts both buses and
 * records any failure in error_; start_shell refuses when ok() does, and windows and keys need a
 * running shell. When the test runs as root, every folder, file and child process is handed to a
 * system user through own() and spawn(). Every child runs in a process group of its own, and
 * stop() ends the whole group. The destructor ends clients, then the shell, then the buses, the
 * reverse of the order they came up.
 */
#include "tests/support/gnome_shell_session.hpp"

#include <gio/gio.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Shell refuses root; tests that run as root hand it to this user.
constexpr const char* kShellUser = "pelvane-test";

// A loaded machine takes its time to bring a whole desktop up.
constexpr auto kStartLimit = 180s;

// Created with the sticky, world-writable mode 01777 only when Xwayland is asked for and the shell
// runs as another user.
constexpr const char* kX11SocketDir = "/tmp/.X11-unix";

// A native Wayland window: GTK 3 through gjs, with the title and application
// id it is given.
constexpr const char* kWindowScript = R"(imports.gi.versions.Gtk = '3.0';
const {Gtk, GLib} = imports.gi;
const [appId, title] = ARGV;
GLib.set_prgname(appId);
Gtk.init(null);
const window = new Gtk.Window({title});
window.connect('destroy', () => Gtk.main_quit());
window.show_all();
Gtk.main();
)";

// Checks the probe first, so it runs at least once even with a zero limit, and returns true the
// moment it holds. After the deadline it returns false without probing again. With a 20 s limit
// that is roughly 400 probes.
template <class F>
bool wait_for(F probe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // 50'000'000 ns is a 50 ms pause between probes.
        struct timespec ts{0, 50'000'000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// A file that is missing or unreadable gives an empty string, because the failed stream yields no
// characters.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reaped here or earlier: either way it is gone.
bool exited(int pid) {
    // Zero and -1 are the values stored after stop() or a failed spawn, and count as gone.
    if (pid <= 0) return true;
    // WNOHANG returns 0 while the child still runs and reaps it once it has exited; ECHILD means
    // an earlier call already reaped it.
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r == -1 && errno == ECHILD);
}

// The shell user's ids, made once with useradd when missing.
bool shell_user_ids(unsigned& uid, unsigned& gid, std::string& error) {
    const passwd* pw = getpwnam(kShellUser);
    if (!pw) {
        // A system account with its own group, no home folder and a nologin shell; the command's
        // output is discarded.
        const std::string command = std::string("useradd --system --user-group --no-create-home "
                                                "--home-dir /nonexistent --shell /usr/sbin/nologin ") +
                                    kShellUser + " >/dev/null 2>&1";
        (void)std::system(command.c_str());  // another run may have made it meanwhile
        // Looked up again whatever useradd returned, since a concurrent run may have made the user
        // and failed this one.
        pw = getpwnam(kShellUser);
    }
    if (!pw) {
        error = std::string("could not make the system user ") + kShellUser + " for gnome-shell";
        return false;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// Synchronous call with a 10 s time-out. The error is dropped, so a null reply is the only sign of
// failure, and the caller must unref a non-null reply; reply_type makes GIO reject replies of
// another type.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// A fresh connection that registers on the bus; null on failure, and the caller owns and unrefs
// it.
GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return bus;
}

// Opens and closes a connection for each probe, so it can be polled before the bus exists and
// keeps no state; any failure counts as no owner.
bool name_has_owner(const std::string& address, const char* name) {
    GDBusConnection* bus = connect(address);
    if (!bus) return false;
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

}  // namespace

// Without a uid (the test is not root) nothing is switched and the destructor does nothing.
GnomeShellSession::AsUser::AsUser(std::optional<unsigned> uid, std::optional<unsigned> gid) {
    if (!uid) return;
    // Real ids too, so that the tools it starts are that user's alone (GLib
    // ignores the bus address in a process whose ids differ); the saved ids
    // stay root's, to switch back.
    if (setresgid(*gid, *gid, 0) != 0) return;
    // The group is changed before the user because a process that has left uid 0 can no longer
    // change its groups. When the user change fails, the group is put back.
    if (setresuid(*uid, *uid, 0) != 0) {
        (void)setresgid(0, 0, 0);
        return;
    }
    switched_ = true;
}

// The uid is restored before the gid, since only with uid 0 back can the gid be reset.
GnomeShellSession::AsUser::~AsUser() {
    if (!switched_) return;
    (void)setresuid(0, 0, 0);
    (void)setresgid(0, 0, 0);
}

// Looks only in these two folders, not along PATH.
bool GnomeShellSession::shell_installed() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
        if (access((fs::path(dir) / "gnome-shell").c_str(), X_OK) == 0) return true;
    return false;
}

// As root, it resolves the shell user first; if that fails, error_ is set and nothing else is
// made.
GnomeShellSession::GnomeShellSession() {
    if (geteuid() == 0) {
        unsigned uid = 0, gid = 0;
        if (!shell_user_ids(uid, gid, error_)) return;
        uid_ = uid;
        gid_ = gid;
    }
    // The user must reach its folders inside the test's temporary folder.
    ::chmod(root().c_str(), 0711);
    for (const auto& dir : {root() / "home", config_home(), data_home() / "gnome-shell" / "extensions",
                            root() / "home" / ".cache", root() / "tmp", root() / "buses"}) {
        fs::create_directories(dir);
    }
    // Hands each folder just made, and later the window script, to the shell user; own() does
    // nothing when uid_ is unset.
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it)
        own(it->path());
    std::ofstream(root() / "window.js") << kWindowScript;
    own(root() / "window.js");
    // Only the session bus gets dconf; a failure of either bus leaves its log in error_.
    if (!start_bus("session", true, session_address_)) return;
    if (!start_bus("system", false, system_address_)) return;
}

// Clients and the shell are stopped before the buses they are connected to.
GnomeShellSession::~GnomeShellSession() {
    if (input_bus_) g_object_unref(input_bus_);
    for (int& pid : clients_) stop(pid);
    stop(shell_);
    for (int& pid : buses_) stop(pid);
}

void GnomeShellSession::own(const fs::path& path) const {
    if (uid_) (void)::lchown(path.c_str(), *uid_, *gid_);
}

// kill(-pid) signals the whole group that spawn() made with setpgid. A group still running after
// 20 s is killed and waited for. The last SIGKILL reaches descendants that outlived the leader,
// and -1 makes a second stop() a no-op.
void GnomeShellSession::stop(int& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (!wait_for([&] { return exited(pid); }, 20s)) {
        ::kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ::kill(-pid, SIGKILL);  // what is left of its group
    pid = -1;
}

// Nothing is inherited from the test process; every folder lies under root().
std::map<std::string, std::string> GnomeShellSession::base_env() const {
    const auto home = root() / "home";
    return {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home.string()},
        {"LANG", "C.UTF-8"},
        {"XDG_CONFIG_HOME", config_home().string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_STATE_HOME", (home / ".local" / "state").string()},
        {"TMPDIR", (root() / "tmp").string()},
        {"NO_AT_BRIDGE", "1"},
    };
}

// argv, envp, the working folder and the log descriptor are all prepared before fork(), since the
// child of a multithreaded process must not allocate. It returns the child's pid, or -1 when fork
// fails. Exit status 126 marks a failed set-up in the child and 127 a failed exec.
int GnomeShellSession::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const fs::path& log) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const std::string cwd = root().string();
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const pid_t parent = getpid();
    // Only system calls from here in the child: the test has other threads.
    const pid_t pid = fork();
    if (pid == 0) {
        // Makes the child its own group leader, so that stop() reaches everything it starts.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        if (uid_) {
            // Supplementary groups, then gid, then uid: once the uid is dropped, none of the
            // others can change.
            if (setgroups(0, nullptr) != 0 || setgid(*gid_) != 0 || setuid(*uid_) != 0) _exit(126);
        }
        // A test killed at its time limit takes its desktop with it. Set after
        // the user change, which clears it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The child keeps its own duplicates of the log descriptor; the parent's copy is no longer
    // needed.
    close(log_fd);
    return pid;
}

// Writes a config and spawns dbus-daemon on it, then waits up to 60 s for the daemon to own
// org.freedesktop.DBus. The pid goes into buses_ even when the wait fails, so the destructor still
// stops it. For name "session" the address is unix:path=<root>/buses/session/socket.
bool GnomeShellSession::start_bus(const std::string& name, bool with_dconf, std::string& address) {
    const auto dir = root() / "buses" / name;
    fs::create_directories(dir / "services");
    // dconf alone can be started on demand: GNOME's settings live there, and
    // nothing else installed on the machine is ever started for the Shell.
    if (with_dconf) {
        std::ofstream(dir / "services" / "ca.desrt.dconf.service")
            << "[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/libexec/dconf-service\n";
    }
    const auto socket = dir / "socket";
    std::ofstream(dir / "bus.conf") << "<busconfig>\n"
                                       "  <type>session</type>\n"
                                       "  <listen>unix:path=" << socket.string() << "</listen>\n"
                                       "  <auth>EXTERNAL</auth>\n"
                                       "  <servicedir>" << (dir / "services").string() << "</servicedir>\n"
                                       "  <policy context=\"default\">\n"
                                       "    <allow user=\"*\"/>\n"
                                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                       "    <allow eavesdrop=\"true\"/>\n"
                                       "    <allow own=\"*\"/>\n"
                                       "  </policy>\n"
                                       "</busconfig>\n";
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        own(it->path());
    // The recursive iterator skips the folder it starts from, so the folder itself is handed over
    // separately.
    own(dir);
    // Services it starts (dconf) get its environment: the session's folders.
    const int pid = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, base_env(),
                          dir / "log");
    buses_.push_back(pid);
    address = "unix:path=" + socket.string();
    if (!wait_for([&] { return name_has_owner(address, "org.freedesktop.DBus"); }, 60s)) {
        error_ = "the " + name + " bus did not start: " + read_all(dir / "log");
        return false;
    }
    return true;
}

// Each ScopedEnv sets or, given nullptr, unsets a variable of this process for as long as the
// returned vector lives, pointing in-process clients at the private session bus.
std::vector<std::unique_ptr<ScopedEnv>> GnomeShellSession::client_env() const {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    env.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", session_address_.c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_home().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", "GNOME"));
    env.push_back(std::make_unique<ScopedEnv>("DISPLAY", nullptr));
    env.push_back(std::make_unique<ScopedEnv>("GSETTINGS_BACKEND", nullptr));
    env.push_back(std::make_unique<ScopedEnv>("PATH", "/usr/local/bin:/usr/bin:/bin"));
    return env;
}

// Any earlier shell is stopped first; starts_ numbers the runtime folders runtime-0, runtime-1 and
// so on.
bool GnomeShellSession::start_shell(bool xwayland) {
    if (!ok()) return false;
    stop_shell();
    // A runtime folder per login, as a new login gets: a fresh Wayland
    // socket name, and nothing left of the last Shell.
    runtime_ = root() / ("runtime-" + std::to_string(starts_++));
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    own(runtime_);
    auto env = base_env();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = session_address_;
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system_address_;
    env["XDG_SESSION_TYPE"] = "wayland";
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    env["XDG_SESSION_DESKTOP"] = "gnome";
    std::vector<std::string> argv{"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800"};
    if (xwayland) {
        // Made as the system makes it at boot: a folder the Shell's user made
        // would be its own, where another user's X server could not go.
        if (uid_ && ::mkdir(kX11SocketDir, 01777) == 0) ::chmod(kX11SocketDir, 01777);
    } else {
        // No Xwayland: the X11 socket folder is the machine's, and may belong
        // to another user's X server.
        argv.push_back("--no-x11");
    }
    shell_ = spawn(argv, env, root() / "shell.log");
    // The probe also ends when the shell exits early, which the check below turns into a failure.
    // Otherwise the shell is up once it has the wayland-0 socket and both bus names and, with
    // Xwayland, a display in its log and an authority file.
    const bool up = wait_for(
        [&] {
            return exited(shell_) ||
                   (fs::exists(runtime_ / "wayland-0") && name_has_owner(session_address_, "org.gnome.Shell") &&
                    name_has_owner(session_address_, "org.gnome.Mutter.RemoteDesktop") &&
                    (!xwayland || (!x11_display().empty() && !x11_authority().empty())));
        },
        kStartLimit);
    if (!up || exited(shell_)) {
        error_ = "gnome-shell did not come up: " + shell_log();
        shell_ = -1;
        return false;
    }
    return true;
}

std::string GnomeShellSession::x11_display() const {
    // Mutter names the display it picked in its log, the last login's last.
    const std::string log = shell_log();
    // From "Using public X11 display :1, ..." this returns ":1". rfind takes the last mark, since
    // spawn appends each start's output to the same shell.log.
    const std::string mark = "Using public X11 display ";
    const auto at = log.rfind(mark);
    if (at == std::string::npos) return {};
    const auto start = at + mark.size();
    const auto end = log.find_first_of(", \n", start);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Searches the current runtime folder only; when that folder is missing, the error code ends the
// loop and the result is an empty path.
fs::path GnomeShellSession::x11_authority() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_, ec))
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) return entry.path();
    return {};
}

// Dropping the input connection ends its remote-desktop session. Waiting up to 30 s for
// org.gnome.Shell to lose its owner keeps the next start from taking the old shell's name as
// readiness.
void GnomeShellSession::stop_shell() {
    if (input_bus_) {
        g_object_unref(input_bus_);
        input_bus_ = nullptr;
        input_session_.clear();
    }
    for (int& pid : clients_) stop(pid);
    clients_.clear();
    stop(shell_);
    if (!session_address_.empty())
        wait_for([&] { return !name_has_owner(session_address_, "org.gnome.Shell"); }, 30s);
}

std::string GnomeShellSession::shell_log() const { return read_all(root() / "shell.log"); }

// Returns true once gjs is spawned, not once the window is shown; the pid goes into clients_ so
// stop_shell() ends it.
bool GnomeShellSession::open_wayland_window(const std::string& app_id, const std::string& title) {
    if (shell_ <= 0) return false;
    auto env = base_env();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["WAYLAND_DISPLAY"] = "wayland-0";
    env["GDK_BACKEND"] = "wayland";
    env["DBUS_SESSION_BUS_ADDRESS"] = session_address_;
    const int pid = spawn({"gjs", (root() / "window.js").string(), app_id, title}, env, root() / "window.log");
    clients_.push_back(pid);
    return pid > 0;
}

// On first use it creates and starts a remote-desktop session on a connection of its own, then
// reuses it. A failed create or start drops the connection, so the next call tries again. Each key
// is sent as a press followed by a release.
bool GnomeShellSession::press_key(unsigned keycode) {
    if (!input_bus_) {
        // The remote-desktop session lives as long as the connection that
        // made it, so it gets one of its own.
        input_bus_ = connect(session_address_);
        if (!input_bus_) return false;
        GVariant* made = call(input_bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
        GVariant* started = nullptr;
        if (made) {
            const gchar* path = nullptr;
            // "&o" borrows the path from the reply, so it is copied into input_session_ before the
            // reply is released.
            g_variant_get(made, "(&o)", &path);
            input_session_ = path;
            g_variant_unref(made);
            started = call(input_bus_, "org.gnome.Mutter.RemoteDesktop", input_session_.c_str(),
                           "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr);
        }
        if (!started) {
            g_object_unref(input_bus_);
            input_bus_ = nullptr;
            return false;
        }
        g_variant_unref(started);
    }
    const gboolean states[] = {TRUE, FALSE};
    for (const gboolean pressed : states) {
        GVariant* sent = call(input_bus_, "org.gnome.Mutter.RemoteDesktop", input_session_.c_str(),
                              "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                              g_variant_new("(ub)", keycode, pressed), nullptr);
        if (!sent) return false;
        g_variant_unref(sent);
    }
    return true;
}

}  // namespace testing_support
