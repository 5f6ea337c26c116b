#pragma once
// Handles to the running application, its windows and tray icons, and the
// page's command calls.
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace runtime { class Runtime; }

namespace framework {

// Ordered, so that records answered to the page keep their field order.
using Json = nlohmann::ordered_json;

// One command call from the page. Answer exactly once, from any thread.
class Invocation {
public:
    virtual ~Invocation() = default;
    virtual const std::string& command() const = 0;
    virtual const Json& args() const = 0;  // always a JSON object
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string error) = 0;  // reaches the page as a JSON string
};
using InvocationPtr = std::shared_ptr<Invocation>;

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    // For CloseRequested: keep the window open this time. Only a call made
    // before the handler returns counts.
    std::function<void()> prevent_close;
};

class AppHandle;

// A window found by label. Requests are carried out on the main thread.
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual std::string label() const = 0;
    virtual bool is_webview() const = 0;
    virtual support::Status<std::string> show() = 0;
    virtual support::Status<std::string> unminimize() = 0;
    virtual support::Status<std::string> set_focus() = 0;
    // The page is about to show what only compositing draws (the backdrop
    // blur). A view that draws in software composites from then on; one on
    // a GPU composites anyway.
    virtual void composite_page() = 0;
    // Handlers run on the main thread.
    virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;
};

// The tray icon's menu: items and separators, top to bottom.
struct MenuEntry {
    bool separator = false;
    std::string id;  // reported by menu events
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};
struct Menu {
    std::vector<MenuEntry> entries;
};
// Checks a menu before it is used: items need a unique, non-empty id.
support::Result<Menu, std::string> make_menu(std::vector<MenuEntry> entries);

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

// A tray icon found by id. Calls are carried out on the main thread.
class TrayHandle {
public:
    virtual ~TrayHandle() = default;
    virtual std::string id() const = 0;
    // Replaces the icon's menu.
    virtual support::Status<std::string> set_menu(const Menu& menu) = 0;
    // Handlers run on the main thread.
    virtual void on_tray_icon_event(std::function<void(TrayHandle&, const TrayIconEvent&)> handler) = 0;
};

namespace detail { class AppCore; }

// A cheap, copyable handle to the running application.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // Managed state, looked up by type; registered by Builder::manage.
    template <class T>
    T& state() const {
        return *std::any_cast<std::shared_ptr<T>&>(state_slot(typeid(T)));
    }

    std::shared_ptr<WindowHandle> get_window(const std::string& label) const;
    void emit(const std::string& event, Json payload) const;  // to every page
    [[noreturn]] void exit(int code) const;                  // ends the process now
    support::Status<std::string> open_url(const std::string& url) const;
    std::optional<std::filesystem::path> resource_dir() const;
    runtime::Runtime& runtime() const;  // the worker pool, created on first use

    // The tray icon with this id (the configured one is "main"), if any.
    std::shared_ptr<TrayHandle> tray_by_id(const std::string& id) const;
    // Builds a tray icon without an image of its own; the framework keeps it
    // for the life of the process. Fails when no tray can be shown here.
    support::Result<std::shared_ptr<TrayHandle>, std::string> build_tray(const std::string& id,
                                                                       const std::string& tooltip,
                                                                       const Menu& menu) const;
    // Menu events of every tray menu: the chosen item's id. Runs on the main thread.
    void on_menu_event(std::function<void(const AppHandle&, const std::string& id)> handler) const;

private:
    std::any& state_slot(std::type_index type) const;
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace framework
