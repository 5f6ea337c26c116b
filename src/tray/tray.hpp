#pragma once
// The tray icon's menu and handlers: open the window, or quit after stopping
// a running session.
#include "framework/framework.hpp"

#include <string>

namespace tray {

// Gives the tray icon `main` its menu and handlers, building the icon first
// when the desktop has none yet. Only a menu that cannot be made or attached
// is an error: without a tray the program runs on.
support::Status<std::string> install(const framework::AppHandle& app);

// Shows, restores and focuses the window `main`, ignoring what fails.
void show_main_window(const framework::AppHandle& app);

void on_tray_menu_event(const framework::AppHandle& app, const std::string& id);
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);

}  // namespace tray
