/*
 * Implements the state shared by every AppHandle. It holds window and tray registries, each
 * guarded by its own mutex, a list of menu handlers, and a worker runtime created on first use.
 * Lookups and listings return shared pointers or vector snapshots, so callers use them without
 * holding any lock. AppHandle methods forward to the core: emit posts its work to the main thread,
 * and exit goes through exit_process.
 */
#include "framework/app_core.hpp"

#include "framework/gobject.hpp"
#include "framework/main_thread.hpp"
#include "framework/single_instance.hpp"
#include "framework/tray.hpp"
#include "framework/tray_library.hpp"
#include "framework/web_environment.hpp"
#include "framework/window.hpp"
#include "runtime/runtime.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace framework::detail {

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

void AppCore::add_window(std::shared_ptr<WindowEntry> window) {
    std::lock_guard lock(windows_mutex_);
    std::string label = window->label();
    // A second window with the same label replaces the first.
    windows_[std::move(label)] = std::move(window);
}

std::shared_ptr<WindowEntry> AppCore::find_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<WindowEntry>> AppCore::windows() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<WindowEntry>> all;
    // A snapshot in label order; windows added or removed afterwards do not affect it.
    for (const auto& [label, window] : windows_) all.push_back(window);
    return all;
}

void AppCore::window_destroyed(const std::string& label) {
    bool last = false;
    {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(label);
        // Emptiness is read under the same lock as the erase, and the process ends only after the
        // lock is released.
        last = windows_.empty();
    }
    if (last) exit_process(0);
}

bool AppCore::add_tray(std::shared_ptr<TrayEntry> tray) {
    std::lock_guard lock(trays_mutex_);
    for (const auto& [id, known] : trays_)
        if (id == tray->id() || known->indicator_id() == tray->indicator_id()) return false;
    std::string id = tray->id();
    trays_[std::move(id)] = std::move(tray);
    return true;
}

std::shared_ptr<TrayEntry> AppCore::find_tray(const std::string& id) const {
    std::lock_guard lock(trays_mutex_);
    auto found = trays_.find(id);
    return found == trays_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<TrayEntry>> AppCore::trays() const {
    std::lock_guard lock(trays_mutex_);
    std::vector<std::shared_ptr<TrayEntry>> all;
    for (const auto& [id, tray] : trays_) all.push_back(tray);
    return all;
}

void AppCore::add_menu_handler(MenuHandler handler) {
    std::lock_guard lock(menu_handlers_mutex_);
    menu_handlers_.push_back(std::move(handler));
}

void AppCore::dispatch_menu_event(const std::string& id) {
    std::vector<MenuHandler> handlers;
    {
        std::lock_guard lock(menu_handlers_mutex_);
        // Handlers are copied so that a handler may call add_menu_handler without deadlocking on
        // this mutex; a handler added during dispatch first runs on the next event.
        handlers = menu_handlers_;
    }
    AppHandle app = handle();
    for (const auto& handler : handlers) handler(app, id);
}

runtime::Runtime& AppCore::runtime() {
    // call_once lets the first caller, on any thread, create the runtime; every later call returns
    // the same one.
    std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<runtime::Runtime>(); });
    return *runtime_;
}

void exit_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    // _exit skips the normal flushing, so all C output streams are flushed here.
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace framework::detail

namespace framework {

std::any& AppHandle::state_slot(std::type_index type) const {
    auto found = core_->states.find(type);
    // An unregistered type gets the shared empty slot instead of a new map entry.
    return found == core_->states.end() ? core_->missing_state() : found->second;
}

std::shared_ptr<WindowHandle> AppHandle::get_window(const std::string& label) const {
    return core_->find_window(label);
}

void AppHandle::emit(const std::string& event, Json payload) const {
    // The captured shared_ptr keeps the core alive until the posted task runs; nothing is sent
    // while web is not yet set.
    detail::post_to_main([core = core_, event, payload = std::move(payload)] {
        if (core->web) core->web->dispatch_event(event, payload, core->windows());
    });
}

void AppHandle::exit(int code) const { detail::exit_process(code); }

support::Status<std::string> AppHandle::open_url(const std::string& url) const {
    detail::ErrorSlot error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
        return support::err(std::string(error.message()));
    return support::ok();
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const {
    std::error_code ec;
    // The resources folder sits beside the executable found through /proc/self/exe; the result is
    // nullopt when the link cannot be read or the folder is absent.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = executable.parent_path() / "resources";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

runtime::Runtime& AppHandle::runtime() const { return core_->runtime(); }

}  // namespace framework
