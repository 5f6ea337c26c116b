#pragma once
// What every AppHandle shares: the registered hooks and state, the windows
// and, once it exists, the worker pool.
#include "framework/framework.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace framework::detail {

class WindowEntry;
class WebEnvironment;
class SingleInstanceGuard;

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

    runtime::Runtime& runtime();

    // Main thread only, set while the application starts.
    std::unique_ptr<WebEnvironment> web;
    std::unique_ptr<SingleInstanceGuard> guard;

private:
    std::any missing_state_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;

    std::once_flag runtime_once_;
    std::unique_ptr<runtime::Runtime> runtime_;
};

// Flushes the standard streams and ends the process at once, without running
// static destructors under the feet of pool threads that may still run.
[[noreturn]] void exit_process(int code);

}  // namespace framework::detail
