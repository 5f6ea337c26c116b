/*
 * Builds tray icons on a tray library loaded at run time and reports host clicks on them.
 * start_trays loads the library, starts the bus watch and builds the configured icon, and
 * build_tray adds more icons later. Each TrayEntry is registered with AppCore first, then realized
 * and given its menu on the main thread. Click requests are caught by a GDBus filter on GDBus's
 * thread, matched to an entry by the last element of their object path, and posted to the main
 * thread, where dispatch_icon_event runs that entry's handlers.
 */
#include "framework/tray.hpp"

#include "framework/app_core.hpp"
#include "framework/main_thread.hpp"
#include "framework/tray_library.hpp"
#include "framework/tray_testing.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

namespace framework::detail {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Each byte outside [A-Za-z0-9_] becomes one '_', so "com.example.my-app_main" becomes
// "com_example_my_app_main".
std::string object_path_element(std::string_view text) {
    std::string element(text);
    for (char& c : element)
        if (!g_ascii_isalnum(c) && c != '_') c = '_';
    return element;
}

// Runs on the main thread and searches the trays AppCore holds at that moment. If the application
// is gone or no tray matches, the click is dropped.
void deliver_click(const std::weak_ptr<AppCore>& weak, const std::string& object_path, const TrayIconEvent& click) {
    auto core = weak.lock();
    if (!core) return;
    for (const auto& tray : core->trays())
        if (is_item_path_of(object_path, tray->indicator_id())) tray->dispatch_icon_event(click);
}

// Runs on GDBus's thread for every message of the connection: only looks,
// never keeps a message from its handler.
GDBusMessage* watch_clicks(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer box) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0) return message;
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    auto click = click_for_item_method(member ? member : "");
    if (click && path) {
        // The task gets its own copies of the weak pointer, the path and the click, because the
        // message and the box may be gone by the time the main thread runs it. A pending click
        // holds AppCore only weakly.
        post_to_main([weak = *static_cast<CoreBox*>(box), path = std::string(path), click = *click] {
            deliver_click(weak, path, click);
        });
    }
    return message;
}

std::optional<TrayIconFile> write_tray_image(const AppCore& core, const std::string& icon_name,
                                             const RgbaImage& image) {
    // No pixels and a zero width and height mean no image was configured. A folder or file that
    // cannot be made is only logged, and the icon then goes up without an image as well.
    if (image.pixels.empty() && image.width == 0 && image.height == 0) return std::nullopt;
    // GLib falls back to the cache directory when the session has no runtime directory.
    auto folder = tray_icon_folder(g_get_user_runtime_dir(), core.config.identity.identifier);
    if (!folder) {
        LOG_WARN(support::log::kCore, "tray icon shown without its image: {}", folder.error());
        return std::nullopt;
    }
    auto file = write_tray_icon(*folder, icon_name, image);
    if (!file) {
        LOG_WARN(support::log::kCore, "tray icon shown without its image: {}", file.error());
        return std::nullopt;
    }
    return *file;
}

std::shared_ptr<TrayEntry> new_tray(const std::shared_ptr<AppCore>& core, const std::string& id) {
    return std::make_shared<TrayEntry>(id, indicator_id_for(core->config.identity.identifier, id), core,
                                       core->tray_library);
}

void build_configured_tray(const std::shared_ptr<AppCore>& core, const TrayConfig& config) {
    // The tray is added before it is realized, so tray_by_id finds it even when the library makes
    // no indicator. With no id configured it is called "main".
    auto tray = new_tray(core, config.id.value_or("main"));
    core->add_tray(tray);
    tray->realize(write_tray_image(*core, tray->indicator_id(), config.icon), config.tooltip);
}

}  // namespace

std::string indicator_id_for(std::string_view identifier, std::string_view tray_id) {
    if (identifier.empty()) return object_path_element(tray_id);
    return object_path_element(fmt::format("{}_{}", identifier, tray_id));
}

// Only the text after the last slash is compared: "/x/y/com_example_app_main" matches
// "com_example_app_main", "/x/com_example_app_main/Menu" does not, and a path without a slash
// never matches.
bool is_item_path_of(std::string_view object_path, std::string_view indicator_id) {
    auto slash = object_path.rfind('/');
    return slash != std::string_view::npos && object_path.substr(slash + 1) == indicator_id;
}

std::optional<TrayIconEvent> click_for_item_method(std::string_view method) {
    using Event = TrayIconEvent;
    if (method == "Activate") return Event{Event::Kind::Click, Event::Button::Left, Event::ButtonState::Up};
    if (method == "SecondaryActivate" || method == "XAyatanaSecondaryActivate")
        return Event{Event::Kind::Click, Event::Button::Middle, Event::ButtonState::Up};
    return std::nullopt;
}

TrayEntry::TrayEntry(std::string id, std::string indicator_id, std::weak_ptr<AppCore> core,
                     std::shared_ptr<const TrayLibrary> library)
    : id_(std::move(id)),
      indicator_id_(std::move(indicator_id)),
      core_(std::move(core)),
      library_(std::move(library)) {}

TrayEntry::~TrayEntry() = default;

support::Status<std::string> TrayEntry::set_menu(const Menu& menu) {
    // The menu is checked now so the caller learns of a bad menu at once. shared_from_this keeps
    // the entry alive until the posted task runs.
    if (auto problem = menu_problem(menu)) return support::err(std::move(*problem));
    // Always later, never at once: a menu handler may replace the very menu
    // whose item it is running for.
    post_to_main([self = shared_from_this(), menu] { self->apply_menu(menu); });
    return support::ok();
}

void TrayEntry::on_tray_icon_event(IconHandler handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
}

void TrayEntry::realize(const std::optional<TrayIconFile>& image, const std::string& tooltip) {
    indicator_ = GRef<AppIndicator>::adopt(library_->create(indicator_id_, ""));
    // Without an indicator the entry stays as it is: menus applied later are still built, but
    // hand_menu_over passes them to nothing.
    if (!indicator_) {
        LOG_DEBUG(support::log::kCore, "{} made no indicator for tray {}", library_->name(), id_);
        return;
    }
    // By its path, never through an icon theme path (see tray_icon_file.hpp).
    if (image) library_->set_icon(indicator_.get(), image->path.string(), tooltip);
    library_->set_title(indicator_.get(), tooltip);
    // A menu applied before realize, as build_tray does, is kept; only an entry without one gets
    // the placeholder.
    if (!menu_) menu_ = build_placeholder_menu();
    hand_menu_over();
    library_->show(indicator_.get());
}

void TrayEntry::apply_menu(const Menu& menu) {
    OwnedMenu menu_in_use = build_gtk_menu(menu, [core = core_](const std::string& item) {
        if (auto app = core.lock()) app->dispatch_menu_event(item);
    });
    std::swap(menu_, menu_in_use);
    hand_menu_over();
    // `menu_in_use` now holds the old menu, destroyed only here, once the icon has let go of it.
}

void TrayEntry::hand_menu_over() {
    if (indicator_ && menu_) library_->set_menu(indicator_.get(), GTK_MENU(menu_.get()));
}

void TrayEntry::dispatch_icon_event(const TrayIconEvent& event) {
    // Handlers are copied under the lock and run without it, so a handler can add another handler
    // without blocking on the same mutex.
    std::vector<IconHandler> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        handlers = handlers_;
    }
    for (const auto& handler : handlers) handler(*this, event);
}

std::unique_ptr<TrayClickWatch> TrayClickWatch::start(const std::weak_ptr<AppCore>& core) {
    ErrorSlot error;
    auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        LOG_DEBUG(support::log::kCore, "tray clicks not watched: {}", error.message());
        return nullptr;
    }
    // The filter may still run on GDBus's thread after it is removed, so it
    // owns its data and GDBus frees it when the filter is truly done.
    guint filter = g_dbus_connection_add_filter(bus.get(), &watch_clicks, new CoreBox(core), &free_core_box);
    return std::unique_ptr<TrayClickWatch>(new TrayClickWatch(std::move(bus), filter));
}

TrayClickWatch::~TrayClickWatch() {
    if (bus_ && filter_) g_dbus_connection_remove_filter(bus_.get(), filter_);
}

void start_trays(const std::shared_ptr<AppCore>& core) {
    auto library = TrayLibrary::open(TrayLibrary::candidate_names());
    if (!library) {
        LOG_DEBUG(support::log::kCore, "no tray icon: {}", library.error());
        // The reason is kept so that build_tray can tell a caller why no tray exists.
        core->tray_unavailable = std::move(library).error();
        return;
    }
    core->tray_library = *library;
    // A null watch only means clicks go unreported; icons and menus still work.
    core->tray_clicks = TrayClickWatch::start(core);
    if (core->config.tray) build_configured_tray(core, *core->config.tray);
}

bool deliver_tray_icon_event(TrayHandle& tray, const TrayIconEvent& event) {
    // Only entries built by this code take events; any other TrayHandle gives false.
    auto* entry = dynamic_cast<TrayEntry*>(&tray);
    if (!entry) return false;
    entry->dispatch_icon_event(event);
    return true;
}

}  // namespace framework::detail

namespace framework {

std::shared_ptr<TrayHandle> AppHandle::tray_by_id(const std::string& id) const { return core_->find_tray(id); }

support::Result<std::shared_ptr<TrayHandle>, std::string> AppHandle::build_tray(const std::string& id,
                                                                               const std::string& tooltip,
                                                                               const Menu& menu) const {
    if (!core_->tray_library) {
        const std::string& reason = core_->tray_unavailable;
        return support::err(fmt::format("no tray is available: {}",
                                        reason.empty() ? "the application is not running" : reason));
    }
    if (id.empty()) return support::err(std::string("a tray icon needs an id"));
    if (auto problem = detail::menu_problem(menu)) return support::err(std::move(*problem));

    auto tray = detail::new_tray(core_, id);
    if (!core_->add_tray(tray)) return support::err(fmt::format("the tray id \"{}\" is taken", id));
    // The handle is returned at once. The menu is applied before realize, so the icon never gets
    // the placeholder, and it goes up without an image.
    detail::post_to_main([tray, tooltip, menu] {
        tray->apply_menu(menu);
        tray->realize(std::nullopt, tooltip);
    });
    return std::shared_ptr<TrayHandle>(tray);
}

void AppHandle::on_menu_event(std::function<void(const AppHandle&, const std::string& id)> handler) const {
    core_->add_menu_handler(std::move(handler));
}

}  // namespace framework
