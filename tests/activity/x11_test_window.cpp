// A small X client for the probe's tests: one top-level window with exactly
// the properties named on the command line, and nothing else of its own.
//   x11_test_window READY_FILE [NAME=HEXBYTES ...] [_NET_WM_PID=child:COMM]
// NAME is WM_CLASS, WM_NAME (type STRING) or _NET_WM_NAME (type UTF8_STRING);
// the value is given in hex so that NULs and invalid UTF-8 can be set.
// _NET_WM_PID=child:COMM points at a child process whose comm is COMM.
// Once it has asked for the map, it writes its window id to READY_FILE and waits to be killed.
#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 3;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    for (int i = 2; i < argc; ++i) {
        const std::string spec = argv[i];
        const auto eq = spec.find('=');
        const std::string name = spec.substr(0, eq), value = spec.substr(eq + 1);
        if (name == "_NET_WM_PID") {
            uint32_t pid = 0;
            if (value.rfind("child:", 0) == 0) {
                const pid_t child = fork();
                if (child == 0) {
                    prctl(PR_SET_NAME, value.substr(6).c_str());
                    for (;;) pause();
                }
                pid = static_cast<uint32_t>(child);
            } else {
                pid = static_cast<uint32_t>(std::stoul(value));
            }
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, name), XCB_ATOM_CARDINAL, 32, 1, &pid);
            continue;
        }
        const std::string bytes = from_hex(value);
        const xcb_atom_t type = name == "_NET_WM_NAME" ? atom(c, "UTF8_STRING") : XCB_ATOM_STRING;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, name), type, 8, bytes.size(), bytes.data());
    }
    xcb_map_window(c, w);
    // The server has taken every request once this round trip is back.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    {
        std::ofstream(std::string(argv[1]) + ".tmp") << w << '\n';
        std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
    }
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) std::free(event);
    return 0;
}
