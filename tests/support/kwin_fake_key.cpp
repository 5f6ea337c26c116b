// Presses and releases the left Shift key through KWin's fake input
// protocol, for tests that need real input on a KWin that has no virtual
// keyboard. Exit status 0 once KWin has taken the key, 2 when it does not
// offer fake input to this program, 1 when there is no compositor.
#include "fake-input-client.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint32_t kLeftShift = 42;  // evdev key code
constexpr std::uint32_t kWithKeys = 4;    // the version that added keyboard_key

org_kde_kwin_fake_input* fake_input = nullptr;

void on_global(void*, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= kWithKeys)
        fake_input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kWithKeys));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kListener = {on_global, on_global_remove};

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kListener, nullptr);
    if (wl_display_roundtrip(display) < 0 || !fake_input) return 2;
    org_kde_kwin_fake_input_authenticate(fake_input, "Pelvane tests", "idle tests press a key");
    org_kde_kwin_fake_input_keyboard_key(fake_input, kLeftShift, WL_KEYBOARD_KEY_STATE_PRESSED);
    org_kde_kwin_fake_input_keyboard_key(fake_input, kLeftShift, WL_KEYBOARD_KEY_STATE_RELEASED);
    const bool taken = wl_display_roundtrip(display) >= 0;
    org_kde_kwin_fake_input_destroy(fake_input);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return taken ? 0 : 1;
}
