#pragma once
// Owning handles for xcb objects: a connection (closed even when connecting
// failed, as xcb requires) and a reply or error (freed with free()).
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace support::xcb {

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The screen with this number, or null when the server has no such screen.
inline xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
    if (number < 0) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem > 0; --number, xcb_screen_next(&it))
        if (number == 0) return it.data;
    return nullptr;
}

}  // namespace support::xcb
