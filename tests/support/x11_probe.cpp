/*
 * Wraps one XCB connection for tests: the constructor connects and picks the screen named by the
 * display, and each query then sends its requests and blocks on their replies. Replies are held in
 * Reply, which frees them on every return path. Window lookup walks the tree from the root,
 * reading each child's title and map state, geometry feeds pixels, and atom() interns the named
 * properties the queries ask for. A failed connection leaves conn_ and screen_ null, so
 * connected() is false and the screen size and root read as 0.
 */
#include "tests/support/x11_probe.hpp"

#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// XCB replies are malloc-allocated and owned by the caller, so the deleter releases them with
// std::free.
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

X11Probe::X11Probe() {
    int screen_number = 0;
    // A null display name makes XCB read $DISPLAY; screen_number receives its screen part, e.g. 0
    // for ":1" and 1 for ":1.1".
    conn_ = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns a connection object even on failure, so it is tested and disconnected
    // here; conn_ left null is what connected() reports.
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Steps the roots iterator to the chosen screen; screen 0 needs no step.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    screen_ = it.data;
}

X11Probe::~X11Probe() {
    if (conn_) xcb_disconnect(conn_);
}

int X11Probe::screen_width() const { return screen_ ? screen_->width_in_pixels : 0; }
int X11Probe::screen_height() const { return screen_ ? screen_->height_in_pixels : 0; }

// only_if_exists is 0, so an unknown name is created on the server; NONE comes back only when the
// request itself fails.
xcb_atom_t X11Probe::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Tries the UTF8_STRING _NET_WM_NAME first and the STRING-typed WM_NAME second; a property of
// another type answers with no bytes, so the loop falls through to the next pair.
std::optional<std::string> X11Probe::title(xcb_window_t window) {
    for (auto [property, type] : {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
                                  std::pair{xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_STRING)}}) {
        // Reads at most 1024 32-bit units, i.e. 4096 bytes of title.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, type, 0, 1024), nullptr));
        // An empty property counts as no title, so an empty _NET_WM_NAME still lets WM_NAME
        // answer.
        if (r && xcb_get_property_value_length(r.get()) > 0)
            return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                               xcb_get_property_value_length(r.get()));
    }
    return std::nullopt;
}

bool X11Probe::viewable(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Depth-first over the subtree of parent: a viewable child titled wanted is collected and not
// searched further; any other child, including a matching but unviewable one, is searched in turn.
// A failed query_tree ends that branch quietly.
void X11Probe::collect(xcb_window_t parent, const std::string& wanted, std::vector<xcb_window_t>& out) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (auto t = title(children[i]); t && *t == wanted && viewable(children[i]))
            out.push_back(children[i]);
        else
            collect(children[i], wanted, out);  // under a window manager the client is a grandchild
    }
}

std::vector<xcb_window_t> X11Probe::windows_named(const std::string& wanted) {
    std::vector<xcb_window_t> out;
    if (conn_) collect(screen_->root, wanted, out);
    return out;
}

std::optional<WindowGeometry> X11Probe::geometry(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    if (!g) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, screen_->root, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return WindowGeometry{t->dst_x, t->dst_y, g->width, g->height};
}

std::vector<std::uint32_t> X11Probe::pixels(xcb_window_t window, int& width, int& height) {
    auto g = geometry(window);
    if (!g) return {};
    width = g->width;
    height = g->height;
    // Z_PIXMAP with plane mask ~0u grabs every plane of the whole window as packed pixels.
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr));
    // Depths below 24 answer empty; for the rest each pixel is read as one 32-bit word.
    if (!img || img->depth < 24) return {};
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img.get()));
    // Byte count over 4, e.g. a 640 x 480 grab of 1228800 bytes gives 307200 pixels.
    const auto count = static_cast<std::size_t>(xcb_get_image_data_length(img.get())) / 4;
    std::vector<std::uint32_t> out(data, data + count);
    // Keeps the low 24 bits and drops the top byte: 0xFF336699 becomes 0x336699.
    for (auto& p : out) p &= 0xFFFFFF;
    return out;
}

xcb_window_t X11Probe::active_window() {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // Fewer than 4 bytes, as when no window manager sets the property, answers 0.
    if (!r || xcb_get_property_value_length(r.get()) < 4) return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
}

bool X11Probe::request_close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 makes the data five 32-bit words: the protocol atom in the first, the timestamp in
    // the second.
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Propagate 0 with an empty event mask delivers the event to the client that created the
    // window; the checked variant lets xcb_request_check block until the server has processed it.
    auto cookie = xcb_send_event_checked(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    Reply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
    return !error;
}

std::optional<std::pair<std::string, std::string>> X11Probe::wm_class(xcb_window_t window) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!r || xcb_get_property_value_length(r.get()) <= 0) return std::nullopt;
    // Two texts, each ended by a NUL.
    const std::string value(static_cast<const char*>(xcb_get_property_value(r.get())),
                            xcb_get_property_value_length(r.get()));
    // The instance ends at the first NUL: "xterm\0XTerm\0" gives end 5, instance "xterm" and, once
    // its trailing NUL is popped, class "XTerm".
    const auto end = value.find('\0');
    if (end == std::string::npos) return std::nullopt;
    std::string klass = value.substr(end + 1);
    if (!klass.empty() && klass.back() == '\0') klass.pop_back();
    return std::pair{value.substr(0, end), klass};
}

std::optional<std::pair<int, int>> X11Probe::min_size(xcb_window_t window) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
        nullptr));
    // Needs the first 7 words of WM_SIZE_HINTS (flags, x, y, width, height, min width, min
    // height), i.e. 28 bytes.
    if (!r || xcb_get_property_value_length(r.get()) < 7 * 4) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    constexpr std::uint32_t kMinSizeFlag = 1u << 4;
    // Without the min-size flag the words at 5 and 6 carry no size, so none is answered.
    if (!(v[0] & kMinSizeFlag)) return std::nullopt;
    return std::pair{static_cast<int>(v[5]), static_cast<int>(v[6])};
}

}  // namespace testing_support
