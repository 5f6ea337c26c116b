#include "tray/tray.hpp"

#include "runtime/runtime.hpp"
#include "timer/timer.hpp"

namespace tray {
namespace {

constexpr const char* kTrayId = "main";

framework::MenuEntry item(std::string id, std::string text) {
    framework::MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    return entry;
}

framework::MenuEntry separator() {
    framework::MenuEntry entry;
    entry.separator = true;
    return entry;
}

support::Result<framework::Menu, std::string> build_menu() {
    return framework::make_menu({item("show", "Open Pelvane"), separator(), item("quit", "Quit Pelvane")});
}

}  // namespace

support::Status<std::string> install(const framework::AppHandle& app) {
    auto menu = build_menu();
    if (!menu) return support::err(std::move(menu).error());

    auto icon = app.tray_by_id(kTrayId);
    if (!icon) {
        auto built = app.build_tray(kTrayId, "Pelvane", *menu);
        if (!built) return support::ok();  // no tray on this desktop: the window alone will do
        icon = app.tray_by_id(kTrayId);
        if (!icon) return support::ok();
    }
    if (auto attached = icon->set_menu(*menu); !attached) return support::err(std::move(attached).error());

    app.on_menu_event([](const framework::AppHandle& handle, const std::string& id) { on_tray_menu_event(handle, id); });
    icon->on_tray_icon_event([app](framework::TrayHandle&, const framework::TrayIconEvent& event) {
        on_tray_icon_event(app, event);
    });
    return support::ok();
}

void show_main_window(const framework::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void on_tray_menu_event(const framework::AppHandle& app, const std::string& id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "quit") {
        app.runtime().spawn(timer::tray_quit_task(app));
    }
}

void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
    using E = framework::TrayIconEvent;
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
        show_main_window(app);
}

}  // namespace tray
