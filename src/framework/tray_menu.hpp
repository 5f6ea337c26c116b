#pragma once
// The tray icon's menu as GTK widgets: the indicator library publishes a
// GtkMenu to the desktop host over D-Bus and activates its items when the
// user chooses one there.
#include "framework/framework.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace framework::detail {

// Why `menu` cannot be used; none when it can.
std::optional<std::string> menu_problem(const Menu& menu);

// Our own reference to a menu widget. The indicator library takes one of its
// own and drops it when it is given another menu, so ours decides when the
// menu goes; destroying the widget first breaks the links GTK keeps to it.
struct ReleaseWidget {
    void operator()(GtkWidget* widget) const {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
};
using OwnedMenu = std::unique_ptr<GtkWidget, ReleaseWidget>;

using ItemChosen = std::function<void(const std::string& id)>;

// Main thread. Choosing an item calls `chosen` with its id on the main
// thread. Accelerators are left out: indicator hosts have no use for them.
OwnedMenu build_gtk_menu(const Menu& menu, const ItemChosen& chosen);

// Main thread. Stands in until the icon is given its menu: the library shows
// no icon without a menu, and an empty one is not enough for it to show the
// icon to a host that starts later; a hidden item is.
OwnedMenu build_placeholder_menu();

}  // namespace framework::detail
