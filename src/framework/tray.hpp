#pragma once
// Tray icons as StatusNotifierItems through the AppIndicator library: the
// desktop host draws the icon and its menu in its own process and talks to
// us over the session bus.
//
// What reaches us of the pointer: the library publishes the menu and runs its
// items; it answers a middle click only by activating a menu item and turns
// scrolling into a signal. Hosts open the menu themselves on a left click
// (the library has no "Activate" method; a host that calls it anyway falls
// back to the menu). So we watch the session bus for the click requests and
// report them: "Activate" as a left click, "SecondaryActivate" as a middle
// click, each as one event with the button released. Scrolling has no
// TrayIconEvent kind and is not reported; hosts send nothing for entering,
// moving over or leaving the icon, nor for double clicks.
//
// With the library present but no host on the bus the icons still exist
// (tray_by_id finds them): the library shows them as soon as a host appears.
#include "framework/framework.hpp"
#include "framework/gobject.hpp"
#include "framework/tray_icon_file.hpp"
#include "framework/tray_menu.hpp"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::detail {

class AppCore;
class TrayLibrary;
struct AppIndicator;

// The name hosts know a tray icon by, unique per application and tray id.
// Only [A-Za-z0-9_], so the library uses it unchanged in the icon's object path.
std::string indicator_id_for(std::string_view identifier, std::string_view tray_id);

// True when `object_path` is the object of the icon named `indicator_id`.
bool is_item_path_of(std::string_view object_path, std::string_view indicator_id);

// The click a host asks for with this StatusNotifierItem method, if any.
std::optional<TrayIconEvent> click_for_item_method(std::string_view method);

class TrayEntry final : public TrayHandle, public std::enable_shared_from_this<TrayEntry> {
public:
    using IconHandler = std::function<void(TrayHandle&, const TrayIconEvent&)>;

    TrayEntry(std::string id, std::string indicator_id, std::weak_ptr<AppCore> core,
              std::shared_ptr<const TrayLibrary> library);
    ~TrayEntry() override;

    std::string id() const override { return id_; }
    support::Status<std::string> set_menu(const Menu& menu) override;
    void on_tray_icon_event(IconHandler handler) override;

    const std::string& indicator_id() const { return indicator_id_; }

    // Main thread: puts the icon up, with its image when it has one, and
    // with a placeholder menu until it is given one.
    void realize(const std::optional<TrayIconFile>& image, const std::string& tooltip);
    // Main thread: builds the menu and gives it to the icon in place of the old one.
    void apply_menu(const Menu& menu);
    // Runs every icon-event handler now, on the calling thread.
    void dispatch_icon_event(const TrayIconEvent& event);

private:
    void hand_menu_over();

    const std::string id_;
    const std::string indicator_id_;
    const std::weak_ptr<AppCore> core_;
    const std::shared_ptr<const TrayLibrary> library_;

    // Main thread only. The menu outlives the indicator that references it.
    OwnedMenu menu_;
    GRef<AppIndicator> indicator_;

    std::mutex handlers_mutex_;
    std::vector<IconHandler> handlers_;
};

// Sees the click requests hosts send to our icons on the session bus. The
// bus filter runs on GDBus's own thread; the clicks are handed to the main thread.
class TrayClickWatch {
public:
    // None when there is no session bus: then no host can click either.
    static std::unique_ptr<TrayClickWatch> start(const std::weak_ptr<AppCore>& core);
    ~TrayClickWatch();
    TrayClickWatch(const TrayClickWatch&) = delete;
    TrayClickWatch& operator=(const TrayClickWatch&) = delete;

private:
    TrayClickWatch(GRef<GDBusConnection> bus, guint filter) : bus_(std::move(bus)), filter_(filter) {}
    GRef<GDBusConnection> bus_;
    guint filter_ = 0;
};

// Main thread, while the application starts: loads the library and builds
// the configured tray icon. Without the library no tray exists, and only a
// debug line says why.
void start_trays(const std::shared_ptr<AppCore>& core);

}  // namespace framework::detail
