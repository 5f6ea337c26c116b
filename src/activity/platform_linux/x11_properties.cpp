#include "activity/platform_linux/x11_properties.hpp"

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/xcb_handles.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace activity::platform_linux {
namespace {

// Predefined atoms of the core protocol.
constexpr xcb_atom_t kAnyType = 0;
constexpr xcb_atom_t kCardinal = 6;
constexpr xcb_atom_t kString = 31;
constexpr xcb_atom_t kWindow = 33;
constexpr xcb_atom_t kWmName = 39;
// The longest read the protocol allows, in 32-bit items.
constexpr std::uint32_t kWholeProperty = (1u << 30) - 1;
// Enough 32-bit items for the probe's bound of code points at four bytes
// each: a longer title is not fetched from the server only to be cut.
constexpr std::uint32_t kTextItems = kMaxTextCodePoints;
// WM_CLASS holds two such texts, each ended by a NUL.
constexpr std::uint32_t kClassItems = 2 * kTextItems + 1;

using support::xcb::Connection;
using support::xcb::Reply;

Reply<xcb_get_property_reply_t> read_property(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type, std::uint32_t length) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, /*delete=*/0, window, property, type, 0, length), &error));
    std::free(error);
    return reply;
}

std::string property_bytes(const xcb_get_property_reply_t* reply) {
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The bytes of a text property read only in part: the cut may have split
// the last character, which must not make the whole text read as invalid.
std::string text_bytes(const xcb_get_property_reply_t* reply) {
    auto bytes = property_bytes(reply);
    if (reply->bytes_after > 0) bytes.resize(support::without_cut_sequence(bytes).size());
    return bytes;
}

// The first 32-bit item of a property, when it holds one.
std::optional<std::uint32_t> first_item(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type) {
    const auto reply = read_property(conn, window, property, type, 1);
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    std::uint32_t item = 0;
    std::memcpy(&item, xcb_get_property_value(reply.get()), sizeof item);
    return item;
}

std::string_view trim_nuls(std::string_view text) {
    const auto first = text.find_first_not_of('\0');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('\0');
    return text.substr(first, last - first + 1);
}

// Cut to the probe's bound; `text` is well-formed UTF-8.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return bounded_text(text);
}

std::optional<std::string> read_comm(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return app_name_from_comm(bytes);
}

std::optional<xcb_atom_t> intern_reply(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, &error));
    std::free(error);
    if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
    return reply->atom;
}

xcb_intern_atom_cookie_t intern_request(xcb_connection_t* conn, std::string_view name) {
    return xcb_intern_atom(conn, /*only_if_exists=*/0, static_cast<std::uint16_t>(name.size()), name.data());
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* conn,
                                               std::optional<xcb_get_property_cookie_t> cookie) {
    if (!cookie) return nullptr;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, *cookie, &error));
    std::free(error);
    return reply;
}

// The atoms the lookup needs, asked for in one round trip.
struct Atoms {
    std::optional<xcb_atom_t> active, wm_class, pid, net_wm_name;
};

Atoms intern_all(xcb_connection_t* conn) {
    const auto active = intern_request(conn, "_NET_ACTIVE_WINDOW");
    const auto wm_class = intern_request(conn, "WM_CLASS");
    const auto pid = intern_request(conn, "_NET_WM_PID");
    const auto net_wm_name = intern_request(conn, "_NET_WM_NAME");
    return {intern_reply(conn, active), intern_reply(conn, wm_class), intern_reply(conn, pid),
            intern_reply(conn, net_wm_name)};
}

// Every property the lookup may read, asked for in one round trip; each is
// then used, or not, in the order of the rules.
ActiveWindow describe(xcb_connection_t* conn, xcb_window_t window, const Atoms& atoms) {
    const auto request = [&](const std::optional<xcb_atom_t>& atom, xcb_atom_t type,
                             std::uint32_t length) -> std::optional<xcb_get_property_cookie_t> {
        if (!atom) return std::nullopt;
        return xcb_get_property(conn, /*delete=*/0, window, *atom, type, 0, length);
    };
    const auto wm_class_cookie = request(atoms.wm_class, kString, kClassItems);
    const auto pid_cookie = request(atoms.pid, kCardinal, 1);
    const auto net_wm_name_cookie = request(atoms.net_wm_name, kAnyType, kTextItems);
    const auto wm_name_cookie = request(kWmName, kString, kTextItems);
    const auto wm_class = property_reply(conn, wm_class_cookie);
    const auto pid = property_reply(conn, pid_cookie);
    const auto net_wm_name = property_reply(conn, net_wm_name_cookie);
    const auto wm_name = property_reply(conn, wm_name_cookie);

    ActiveWindow found;
    std::optional<std::string> name;
    if (wm_class) name = app_name_from_wm_class(text_bytes(wm_class.get()));
    if (!name && pid && xcb_get_property_value_length(pid.get()) >= 4) {
        std::uint32_t id = 0;
        std::memcpy(&id, xcb_get_property_value(pid.get()), sizeof id);
        name = read_comm(id);
    }
    found.app_name = name ? std::move(*name) : std::string("Unknown");
    if (net_wm_name) found.window_title = title_from_net_wm_name(text_bytes(net_wm_name.get()));
    if (!found.window_title && wm_name) {
        const auto bytes = text_bytes(wm_name.get());
        if (!bytes.empty()) found.window_title = title_from_wm_name(bytes);
    }
    return found;
}

}  // namespace

std::optional<xcb_atom_t> intern(xcb_connection_t* conn, std::string_view name) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, /*only_if_exists=*/0, static_cast<std::uint16_t>(name.size()), name.data()),
        &error));
    std::free(error);
    if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
    return reply->atom;
}

std::optional<std::string> get_property_bytes(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property) {
    const auto reply = read_property(conn, window, property, kString, kWholeProperty);
    if (!reply) return std::nullopt;
    auto bytes = property_bytes(reply.get());
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

std::optional<std::string> app_name_from_wm_class(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        const auto piece = bytes.substr(0, nul);
        if (!piece.empty()) pieces.push_back(piece);
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return bounded_text(support::utf8_lossy(pieces.size() >= 2 ? pieces[1] : pieces[0]));
}

std::optional<std::string> app_name_from_comm(std::string_view bytes) {
    if (!support::is_valid_utf8(bytes)) return std::nullopt;
    return non_empty(support::trim_unicode_whitespace(bytes));
}

std::optional<std::string> title_from_net_wm_name(std::string_view bytes) {
    if (bytes.empty() || !support::is_valid_utf8(bytes)) return std::nullopt;
    return non_empty(trim_nuls(bytes));
}

std::optional<std::string> title_from_wm_name(std::string_view bytes) {
    const auto text = support::utf8_lossy(bytes);
    return non_empty(trim_nuls(text));
}

X11Lookup x11_focused_window() {
    int screen_number = 0;
    Connection conn(xcb_connect(nullptr, &screen_number));
    if (!conn || xcb_connection_has_error(conn.get())) return {};
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screen_number < 0 || screens.rem <= 0) return {};
    const xcb_window_t root = screens.data->root;

    const auto atoms = intern_all(conn.get());
    if (!atoms.active) return {};
    const auto active = first_item(conn.get(), root, *atoms.active, kWindow);
    if (!active || *active == 0 || *active == root) return {};
    return {true, describe(conn.get(), *active, atoms)};
}

}  // namespace activity::platform_linux
