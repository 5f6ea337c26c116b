#pragma once
// The shared test display with a window manager of its own (openbox, which
// keeps _NET_ACTIVE_WINDOW as desktops do) and small X clients that set
// exactly the properties a case needs. Focus moves by a pointer click, the
// way a user moves it.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/agent_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x11_probe.hpp"

#ifndef QUORVEL_X11_TEST_WINDOW
#error "QUORVEL_X11_TEST_WINDOW must name the test window client"
#endif

namespace activity_test {

using Env = std::map<std::string, std::optional<std::string>>;

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One property of a test window: NAME=bytes (see x11_test_window.cpp).
inline std::string prop(const std::string& name, std::string_view bytes) { return name + "=" + hex(bytes); }

struct TestWindow {
    std::unique_ptr<testing_support::AgentProcess> client;
    xcb_window_t id = 0;
};

class X11Desktop {
public:
    X11Desktop() {
        // A window manager killed by an earlier test leaves its marks on the
        // root window; they must not pass for the new one's.
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"})
            xcb_delete_property(conn_.get(), root(), atom(name));
        xcb_aux_sync();
        wm_ = std::make_unique<testing_support::AgentProcess>("/usr/bin/openbox", dir_.path(), Env{},
                                                              std::vector<std::string>{"--sm-disable"});
        ready_ = testing_support::eventually([&] { return wm_running(); }, std::chrono::seconds(30));
    }

    bool ready() const { return ready_ && x11_.connected(); }

    // Opens a window with `props`; it has the focus once this returns.
    TestWindow open(const std::vector<std::string>& props) {
        const auto ready_file = dir_.path() / ("window-" + std::to_string(count_++));
        std::vector<std::string> args{ready_file.string()};
        args.insert(args.end(), props.begin(), props.end());
        TestWindow w;
        w.client = std::make_unique<testing_support::AgentProcess>(QUORVEL_X11_TEST_WINDOW, dir_.path(), Env{}, args);
        testing_support::eventually([&] { return std::filesystem::exists(ready_file); }, std::chrono::seconds(30));
        w.id = static_cast<xcb_window_t>(std::strtoul(testing_support::read_text(ready_file).c_str(), nullptr, 10));
        // A window mapped while the window manager still starts up is
        // managed without the focus; the user would click it, again if the
        // first click came before the window was on the screen.
        for (int attempt = 0; attempt < 30 && !wait_active(w.id, std::chrono::seconds(1)); ++attempt) click_once(w.id);
        return w;
    }

    // A left click inside the window, through the X server's test extension.
    bool click(xcb_window_t window) { return click_once(window) && wait_active(window); }

    bool click_once(xcb_window_t window) {
        const auto command = "xdotool mousemove --sync --window " + std::to_string(window) + " 30 30 click 1";
        return std::system(command.c_str()) == 0;
    }

    bool wait_active(xcb_window_t window, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return testing_support::eventually([&] { return x11_.active_window() == window; }, limit);
    }

    xcb_window_t active() { return x11_.active_window(); }

    // Replaces a property of any window from the test's own connection.
    void set_property(xcb_window_t window, const std::string& name, const std::string& type, std::string_view bytes,
                      int format = 8, bool append = false) {
        xcb_change_property(conn_.get(), append ? XCB_PROP_MODE_APPEND : XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), format,
                            static_cast<std::uint32_t>(bytes.size() * 8 / format), bytes.data());
        xcb_aux_sync();
    }

    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data->root; }

private:
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };

    void xcb_aux_sync() {
        std::free(xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr));
    }

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(conn_.get(), xcb_intern_atom(conn_.get(), 0, name.size(), name.c_str()),
                                            nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    bool wm_running() {
        auto* owner = xcb_get_selection_owner_reply(conn_.get(), xcb_get_selection_owner(conn_.get(), atom("WM_S0")),
                                                    nullptr);
        const bool owned = owner && owner->owner != XCB_NONE;
        std::free(owner);
        if (!owned) return false;
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK"}) {
            auto* reply = xcb_get_property_reply(
                conn_.get(), xcb_get_property(conn_.get(), 0, root(), atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr);
            const bool set = reply && xcb_get_property_value_length(reply) >= 4;
            std::free(reply);
            if (!set) return false;
        }
        return true;
    }

    testing_support::TempDir dir_;
    std::unique_ptr<xcb_connection_t, Disconnect> conn_{xcb_connect(nullptr, nullptr)};
    testing_support::X11Probe x11_;
    std::unique_ptr<testing_support::AgentProcess> wm_;
    bool ready_ = false;
    int count_ = 0;
};

}  // namespace activity_test
