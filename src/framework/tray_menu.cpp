/*
 * Turns a framework Menu into GTK widgets for the tray icon and checks menus before they are used.
 * make_menu runs menu_problem, which refuses any non-separator entry with an empty id or an id
 * already seen. build_gtk_menu then appends one shown widget per entry, and each item's activate
 * signal carries a heap ItemBox with the callback and the id, which GTK frees through
 * free_item_box when the connection goes. build_placeholder_menu reuses build_gtk_menu with no
 * entries and no callback, then adds a single item it never shows.
 */
#include "framework/tray_menu.hpp"

#include <fmt/format.h>

#include <set>

namespace framework::detail {
namespace {

// Holds copies of the callback and the id, so an item keeps working after the Menu it was built
// from is gone.
struct ItemBox {
    ItemChosen chosen;
    std::string id;
};

void free_item_box(gpointer box, GClosure*) { delete static_cast<ItemBox*>(box); }

void on_item_activate(GtkMenuItem*, gpointer box) {
    auto* item = static_cast<ItemBox*>(box);
    item->chosen(item->id);
}

// Labels go out with mnemonics on, as hosts read every "_" as one: a literal
// underscore has to be doubled to survive.
std::string escape_underscores(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // Each underscore is written twice: "a_b" becomes "a__b".
        if (c == '_') escaped += '_';
        escaped += c;
    }
    return escaped;
}

GtkWidget* build_item(const MenuEntry& entry, const ItemChosen& chosen) {
    if (entry.separator) return gtk_separator_menu_item_new();
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(escape_underscores(entry.text).c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_signal_connect_data(item, "activate", G_CALLBACK(&on_item_activate), new ItemBox{chosen, entry.id},
                          &free_item_box, GConnectFlags(0));
    return item;
}

}  // namespace

std::optional<std::string> menu_problem(const Menu& menu) {
    std::set<std::string, std::less<>> ids;
    for (std::size_t i = 0; i < menu.entries.size(); ++i) {
        const MenuEntry& entry = menu.entries[i];
        if (entry.separator) continue;
        // Items are numbered from one, so a nameless first entry reports "menu item 1".
        if (entry.id.empty()) return fmt::format("menu item {} (\"{}\") has no id", i + 1, entry.text);
        // insert returns false in second when the id is already in the set, which marks the
        // duplicate.
        if (!ids.insert(entry.id).second) return fmt::format("menu item id \"{}\" is used twice", entry.id);
    }
    return std::nullopt;
}

OwnedMenu build_gtk_menu(const Menu& menu, const ItemChosen& chosen) {
    // g_object_ref_sink turns the new menu's floating reference into OwnedMenu's own, which
    // ReleaseWidget later drops.
    OwnedMenu gtk_menu(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (const MenuEntry& entry : menu.entries) {
        GtkWidget* item = build_item(entry, chosen);
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu.get()), item);
        gtk_widget_show(item);
    }
    return gtk_menu;
}

OwnedMenu build_placeholder_menu() {
    OwnedMenu gtk_menu = build_gtk_menu(Menu{}, {});
    // Unlike build_gtk_menu's items, gtk_widget_show is never called on this one.
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu.get()), gtk_menu_item_new());  // never shown
    return gtk_menu;
}

}  // namespace framework::detail

namespace framework {

support::Result<Menu, std::string> make_menu(std::vector<MenuEntry> entries) {
    Menu menu{std::move(entries)};
    if (auto problem = detail::menu_problem(menu)) return support::err(std::move(*problem));
    return menu;
}

}  // namespace framework
