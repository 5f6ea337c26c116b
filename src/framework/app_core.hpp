#pragma once
// What every AppHandle shares: the registered hooks and state, the windows,
// the tray icons and their menu handlers and, once it exists, the worker pool.
#include "framework/framework.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace framework::detail {

class WindowEntry;
class WebEnvironment;
class SingleInstanceGuard;
class TrayEntry;
class TrayLibrary;
class TrayClickWatch;

using MenuHandler = std::function<void(const AppHandle&, const std::string& id)>;

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore();
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Filled in by the Builder before the application runs; read-only after.
    std::map<std::type_index, std::any> states;
    InvokeHandler invoke_handler;
    SetupHook setup_hook;
    SecondInstanceHandler second_instance;  // empty: no single-instance guard
    Config config;

    // The slot for a type nobody registered: any_cast on it throws.
    std::any& missing_state() { return missing_state_; }

    // Windows by label; usable from any thread.
    void add_window(std::shared_ptr<WindowEntry> window);
    std::shared_ptr<WindowEntry> find_window(const std::string& label) const;
    std::vector<std::shared_ptr<WindowEntry>> windows() const;
    // Main thread: a window is gone; the last one ends the process.
    void window_destroyed(const std::string& label);

    // Tray icons by id; usable from any thread. False when the id, or the
    // name hosts would know the icon by, is taken.
    bool add_tray(std::shared_ptr<TrayEntry> tray);
    std::shared_ptr<TrayEntry> find_tray(const std::string& id) const;
    std::vector<std::shared_ptr<TrayEntry>> trays() const;

    // Menu events of every tray icon. Handlers may be added from any thread;
    // dispatch runs them on the calling thread, the main thread.
    void add_menu_handler(MenuHandler handler);
    void dispatch_menu_event(const std::string& id);

    runtime::Runtime& runtime();

    // Main thread only, set while the application starts.
    std::unique_ptr<WebEnvironment> web;
    std::unique_ptr<SingleInstanceGuard> guard;
    std::unique_ptr<TrayClickWatch> tray_clicks;

    // Set while the application starts, read-only after: the indicator
    // library, or (when it is null) why no tray can be shown.
    std::shared_ptr<const TrayLibrary> tray_library;
    std::string tray_unavailable;

private:
    std::any missing_state_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;

    mutable std::mutex trays_mutex_;
    std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays_;

    std::mutex menu_handlers_mutex_;
    std::vector<MenuHandler> menu_handlers_;

    std::once_flag runtime_once_;
    std::unique_ptr<runtime::Runtime> runtime_;
};

// Callbacks get a weak handle of their own, so a callback that fires late
// finds the application gone instead of a dangling pointer; this frees one.
using CoreBox = std::weak_ptr<AppCore>;
inline void free_core_box(void* box) { delete static_cast<CoreBox*>(box); }

// Flushes the standard streams and ends the process at once, without running
// static destructors under the feet of pool threads that may still run.
[[noreturn]] void exit_process(int code);

}  // namespace framework::detail
