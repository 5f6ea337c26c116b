/*
 * Runs a headless sway or KWin as a child process for tests, inside a TempDir of its own with a
 * fixed environment. The constructor lays out the folders and configuration, and as root hands
 * them to an unprivileged user for sway. It then calls launch(), which forks the compositor into
 * its own process group and polls until a Wayland socket appears in the runtime directory and
 * answers a sync round trip. stop() signals the whole group and then waits for the socket's lock
 * file to be let go, so restart() can come back on the same socket. run_client() and press_key()
 * run helper programs against that socket.
 */
#include "tests/support/wayland_compositor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The test's own search path, whatever the caller's is.
constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
// sway refuses to start as root; this is the traditional unprivileged "nobody".
constexpr uid_t kUnprivileged = 65534;
// The one deadline for launch(): it covers both the wait for the socket to appear and the sync
// round trip that follows.
constexpr auto kStartLimit = 90s;  // KWin on a loaded machine takes its time

// Looks only in kPath and never in the caller's PATH. It returns the first executable candidate,
// or an empty string when none is found.
std::string find_program(const std::string& name) {
    std::stringstream dirs(kPath);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Everything the child needs is built before fork(): the test process has
// other threads, so the child may only call async-signal-safe functions.
struct Exec {
    // argp and envp point into the strings held in args and envs, so those vectors must not change
    // after construction. Both pointer arrays end with a null entry, as execve needs.
    Exec(std::vector<std::string> argv, std::vector<std::string> env) : args(std::move(argv)), envs(std::move(env)) {
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> args, envs;
    std::vector<char*> argp, envp;
};

// Lets unique_ptr disconnect the display on every return path of answers().
struct DisplayDeleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

// Whether a compositor at `socket` answers a sync request before `deadline`.
bool answers(const std::string& socket, Clock::time_point deadline) {
    std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(socket.c_str()));
    if (!display) return false;
    wl_display* d = display.get();
    bool done = false;
    static constexpr wl_callback_listener listener = {
        [](void* data, wl_callback* cb, std::uint32_t) {
            *static_cast<bool*>(data) = true;
            wl_callback_destroy(cb);
        }};
    // A sync callback fires only once the compositor has handled every request before it, so one
    // round trip proves the compositor is serving clients. The listener sets done and destroys the
    // callback.
    wl_callback* cb = wl_display_sync(d);
    wl_callback_add_listener(cb, &listener, &done);
    while (!done) {
        // This is the libwayland read protocol: events already queued are dispatched until
        // prepare_read succeeds, then the request is flushed and the fd polled. Every path that
        // gives up after a successful prepare must call cancel_read.
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) return false;
        wl_display_flush(d);
        // The time left is computed anew on each pass, so several short polls together never run
        // past the caller's deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{wl_display_get_fd(d), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            wl_display_cancel_read(d);
            return false;
        }
        if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) return false;
    }
    return true;
}

// Picks the first "wayland-" entry that is a socket, which skips the ".lock" files beside it. The
// error_code keeps a missing or unreadable directory from throwing; it simply yields no socket.
std::string first_socket(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && entry.is_socket(ec)) return entry.path().string();
    }
    return {};
}

// Keeps only the last 3000 bytes of the log, so a failure message stays short while showing the
// compositor's final words.
std::string tail(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace

const char* WaylandCompositor::name(Kind kind) { return kind == Kind::sway ? "sway" : "kwin_wayland"; }

// Checks the compositor and then the helper that kind needs (wtype for sway, dbus-run-session for
// KWin), and reports the first one not found in kPath.
std::string WaylandCompositor::missing(Kind kind) {
    std::vector<std::string> needed = {name(kind)};
    needed.push_back(kind == Kind::sway ? "wtype" : "dbus-run-session");
    for (const auto& program : needed)
        if (find_program(program).empty()) return program + " is not installed: no " + name(kind) + " to test against";
    return {};
}

// Any set-up step that fails records why_not_ and returns before launch(), so started() stays
// false.
WaylandCompositor::WaylandCompositor(Kind kind) : kind_(kind) {
    runtime_ = root_.path() / "runtime";
    for (const char* dir : {"runtime", "home", "config/sway", "data/applications", "cache", "bin"})
        fs::create_directories(root_.path() / dir);
    // The runtime directory is set to owner-only access, replacing whatever mode
    // create_directories gave it.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    if (kind == Kind::sway) {
        // Nothing but one output: no bar, no background, no Xwayland.
        std::ofstream(root_.path() / "config/sway/config") << "output HEADLESS-1 resolution 800x600\nxwayland disable\n";
    } else {
        // KWin offers its fake input only to programs whose desktop entry asks for it.
        std::ofstream(root_.path() / "data/applications/pelvane-test-fake-key.desktop")
            << "[Desktop Entry]\nType=Application\nName=Fake key\nNoDisplay=true\nExec=" << QUORVEL_KWIN_FAKE_KEY
            << "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
        // The installed binary carries a file capability that a sandbox may
        // refuse to grant; a copy carries none.
        std::error_code ec;
        // If kwin_wayland is not found in kPath, the copy fails and the constructor stops here
        // with a message.
        fs::copy_file(find_program("kwin_wayland"), root_.path() / "bin/kwin_wayland", ec);
        if (ec) {
            why_not_ = "could not copy kwin_wayland: " + ec.message();
            return;
        }
    }
    // Only sway is run unprivileged, so only sway's tree is handed over; KWin keeps the current
    // user. lchown changes a symlink itself rather than the file it points to, and the root
    // folder, which the iterator does not visit, is changed separately.
    if (geteuid() == 0 && kind == Kind::sway) {
        for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
            if (lchown(entry.path().c_str(), kUnprivileged, kUnprivileged) != 0) why_not_ = "could not chown";
        if (chown(root_.path().c_str(), kUnprivileged, kUnprivileged) != 0) why_not_ = "could not chown";
        if (!why_not_.empty()) return;
    }
    launch();
}

WaylandCompositor::~WaylandCompositor() { stop(); }

bool WaylandCompositor::launch() {
    const fs::path& root = root_.path();
    std::vector<std::string> env = {
        std::string("PATH=") + kPath,
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + runtime_.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
    };
    std::vector<std::string> argv;
    if (kind_ == Kind::sway) {
        // These select the headless wlroots backend with no input devices and software rendering,
        // so no display or GPU is needed.
        env.insert(env.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
        argv = {find_program("sway"), "-c", (root / "config/sway/config").string()};
    } else {
        env.push_back("QT_QPA_PLATFORM=offscreen");
        // dbus-run-session gives KWin a session bus of its own, and the fixed socket name lets
        // first_socket find it.
        argv = {find_program("dbus-run-session"), "--", (root / "bin/kwin_wayland").string(), "--virtual",
                "--no-lockscreen", "--width", "800", "--height", "600", "--socket", "wayland-1"};
    }
    // The argument and environment arrays are built before fork, because the child may only make
    // async-signal-safe calls.
    Exec exec(argv, env);
    const bool drop_root = geteuid() == 0 && kind_ == Kind::sway;
    // Both descriptors are close-on-exec; dup2 in the child makes copies without that flag, so
    // only stdin, stdout and stderr reach the compositor.
    const int log = open((root / "compositor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        // A new process group lets stop() signal the compositor together with anything it started,
        // such as KWin under dbus-run-session.
        setpgid(0, 0);
        dup2(devnull, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // The supplementary groups and the gid are dropped before the uid, because once the uid is
        // no longer root the other two can no longer be changed. Exit code 126 marks a failed drop
        // and 127 a failed exec, which tells them apart in the log.
        if (drop_root && (setgroups(0, nullptr) != 0 || setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0 ||
                          setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0))
            _exit(126);
        execve(exec.argp[0], exec.argp.data(), exec.envp.data());
        _exit(127);
    }
    close(log);
    close(devnull);
    // The descriptors are closed before this check, so a failed fork leaks neither of them.
    if (pid_ < 0) {
        why_not_ = "fork failed";
        return false;
    }
    setpgid(pid_, pid_);  // also from here, so that stop() finds the group however soon it runs

    const auto deadline = Clock::now() + kStartLimit;
    // On each pass the loop first checks whether the child has already died (WNOHANG), then looks
    // for an answering socket, and otherwise sleeps 50 ms.
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = std::string(name(kind_)) + " ended at start:\n" + tail(root / "compositor.log");
            return false;
        }
        const std::string socket = first_socket(runtime_);
        // answers() shares the overall deadline, so a socket that exists but hangs cannot stretch
        // the start beyond kStartLimit.
        if (!socket.empty() && answers(socket, deadline)) {
            socket_ = socket;
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    why_not_ = std::string(name(kind_)) + " did not answer in time:\n" + tail(root / "compositor.log");
    return false;
}

void WaylandCompositor::stop() {
    if (pid_ > 0) {
        // A negative pid sends SIGTERM to the whole process group. waitpid then reaps only the
        // group leader.
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // The bus's child may outlive the bus by a moment; its socket lock tells
    // when it has let go.
    if (!socket_.empty()) {
        // The compositor holds an exclusive flock on "<socket>.lock". Taking that lock without
        // blocking, or finding no lock file at all, shows that nothing holds the socket any more.
        // The wait is capped at 30 s.
        const std::string lock_path = socket_ + ".lock";
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
            close(fd);
            if (free) break;
            std::this_thread::sleep_for(50ms);
        }
    }
}

// The result is true only when the compositor comes back and first_socket picks the same path as
// before, so the test can rely on its clients reconnecting to the old socket.
bool WaylandCompositor::restart() {
    const std::string before = socket_;
    stop();
    socket_.clear();
    return launch() && socket_ == before;
}

// The client gets a minimal environment pointing at this compositor's socket, and its stdout is
// merged into stderr. The result is the client's exit status, or -1 when the fork fails or the
// child does not exit normally.
int WaylandCompositor::run_client(const std::vector<std::string>& argv) const {
    Exec exec(argv, {std::string("PATH=") + kPath, "HOME=" + (root_.path() / "home").string(),
                     "XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + socket_});
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execve(exec.argp[0], exec.argp.data(), exec.envp.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool WaylandCompositor::press_key() const {
    // For sway, wtype types the Shift_L key through the virtual keyboard; for KWin, the program
    // named by QUORVEL_KWIN_FAKE_KEY is run, which the desktop entry written in the constructor
    // allows to use fake input.
    if (kind_ == Kind::sway) return run_client({find_program("wtype"), "-k", "Shift_L"}) == 0;
    return run_client({QUORVEL_KWIN_FAKE_KEY}) == 0;
}

}  // namespace testing_support
