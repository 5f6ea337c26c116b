#pragma once
// A real headless GNOME Shell (Wayland, one virtual monitor) of the test's
// own: a private session bus and a private system bus, HOME and the XDG
// folders in a temporary folder, run as an unprivileged user, since the Shell
// will not run as root: a system user made on first use when the test runs
// as root, the test's own user otherwise. Input reaches it through mutter's
// remote-desktop interface. Every process it starts is stopped by its pid.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace testing_support {

class GnomeShellSession {
public:
    // Whether gnome-shell is installed: the only reason to skip its tests.
    static bool shell_installed();

    // The buses and folders; no Shell yet. ok() says whether all of it stood.
    GnomeShellSession();
    ~GnomeShellSession();
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Starts gnome-shell, as at a login, with a runtime folder of its own, and
    // waits until it owns org.gnome.Shell and its Wayland socket is there.
    // False, with error() saying why, when it does not come up in time.
    // With `xwayland` it serves X11 clients too, through sockets in the
    // machine's /tmp/.X11-unix, and waits until it names their display.
    bool start_shell(bool xwayland = false);
    // Ends the Shell, as at a logout, and waits until it is gone.
    void stop_shell();

    const std::string& session_bus() const { return session_address_; }
    // The running Shell's process (-1 when none), for its CPU accounting.
    int shell_pid() const { return shell_; }
    // The running Shell's folder for its sockets, and, started with
    // Xwayland, the X11 display (":N") and the authority file its clients need.
    const std::filesystem::path& runtime_dir() const { return runtime_; }
    std::string x11_display() const;
    std::filesystem::path x11_authority() const;
    // The session's user, when it is not the test's own.
    std::optional<unsigned> user_id() const { return uid_; }
    std::optional<unsigned> group_id() const { return gid_; }
    std::filesystem::path data_home() const { return root() / "home" / ".local" / "share"; }
    std::filesystem::path config_home() const { return root() / "home" / ".config"; }
    // This process as a client of the session, as the agent runs inside it:
    // its bus, its folders (gsettings reads the Shell's settings there), a
    // Wayland session with no X server; for as long as the result is kept.
    std::vector<std::unique_ptr<ScopedEnv>> client_env() const;
    // Where the Shell's temporary files go (its screenshots among them).
    std::filesystem::path tmp_dir() const { return root() / "tmp"; }

    // While it lives, the test acts as the session's user (effective ids),
    // as the agent shares its user with the Shell; nothing when the test
    // runs as that user already.
    class AsUser {
    public:
        AsUser(std::optional<unsigned> uid, std::optional<unsigned> gid);
        ~AsUser();
        AsUser(const AsUser&) = delete;
        AsUser& operator=(const AsUser&) = delete;

    private:
        bool switched_ = false;
    };
    AsUser as_session_user() const { return AsUser(uid_, gid_); }

    // What the Shell wrote to its standard error, for failure messages.
    std::string shell_log() const;

    // Opens a GTK 3 window with `title` as a native Wayland client of the
    // Shell (GDK_BACKEND=wayland), its application id `app_id`.
    bool open_wayland_window(const std::string& app_id, const std::string& title);

    // Presses and releases the key with this evdev code (1 is Escape)
    // through a remote-desktop session of the test's own.
    bool press_key(unsigned keycode);

private:
    std::filesystem::path root() const { return tmp_.path(); }
    // Starts `argv` as the session's user with exactly `env`, output to `log`.
    int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::filesystem::path& log);
    std::map<std::string, std::string> base_env() const;
    bool start_bus(const std::string& name, bool with_dconf, std::string& address);
    void own(const std::filesystem::path& path) const;
    static void stop(int& pid);

    TempDir tmp_;
    std::string error_;
    std::optional<unsigned> uid_, gid_;  // none: the test's own user
    std::string session_address_, system_address_;
    std::vector<int> buses_, clients_;
    int shell_ = -1;
    int starts_ = 0;
    std::filesystem::path runtime_;
    GDBusConnection* input_bus_ = nullptr;
    std::string input_session_;
};

}  // namespace testing_support
