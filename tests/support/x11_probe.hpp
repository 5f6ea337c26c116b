#pragma once
// A tiny X11 client for tests and benchmarks: find top-level windows by
// title, read their geometry and pixels.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;  // x, y relative to the root window
};

class X11Probe {
public:
    X11Probe();  // connects to $DISPLAY; connected() tells whether it worked
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    bool connected() const { return conn_ != nullptr; }
    int screen_width() const;
    int screen_height() const;
    xcb_window_t root() const { return screen_ ? screen_->root : 0; }
    // Viewable windows whose _NET_WM_NAME or WM_NAME equals `title`.
    std::vector<xcb_window_t> windows_named(const std::string& title);
    std::optional<WindowGeometry> geometry(xcb_window_t window);
    bool viewable(xcb_window_t window);
    // 0xRRGGBB per pixel, rows top to bottom; empty when the grab fails.
    std::vector<std::uint32_t> pixels(xcb_window_t window, int& width, int& height);
    // The window the window manager reports active (0 without one).
    xcb_window_t active_window();
    // Asks the window to close, as a window manager's close button does
    // (WM_DELETE_WINDOW); false when the request could not be sent.
    bool request_close(xcb_window_t window);
    // WM_CLASS: the instance name and the class, when the window sets them.
    std::optional<std::pair<std::string, std::string>> wm_class(xcb_window_t window);
    // WM_NORMAL_HINTS minimum size, when the window sets one.
    std::optional<std::pair<int, int>> min_size(xcb_window_t window);

private:
    std::optional<std::string> title(xcb_window_t window);
    xcb_atom_t atom(const char* name);
    void collect(xcb_window_t parent, const std::string& title, std::vector<xcb_window_t>& out);
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace testing_support
