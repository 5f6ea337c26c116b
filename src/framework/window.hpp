#pragma once
// One configured window: a GTK toplevel holding the web view that shows the
// page. GTK owns the toplevel; we borrow it until its "destroy" signal.
#include "framework/framework.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace framework::detail {

class AppCore;
class WebEnvironment;

class WindowEntry final : public WindowHandle, public std::enable_shared_from_this<WindowEntry> {
public:
    // Main thread: builds the window and its web view and starts loading the
    // page. The window is shown when the configuration says so.
    static std::shared_ptr<WindowEntry> create(const std::shared_ptr<AppCore>& core, WebEnvironment& web,
                                               const WindowConfig& config, const RgbaImage& icon);

    explicit WindowEntry(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    bool is_webview() const override { return true; }
    support::Status<std::string> show() override;
    support::Status<std::string> unminimize() override;
    support::Status<std::string> set_focus() override;
    void composite_page() override;
    // A close request stays cancelled when a handler calls prevent_close
    // before it returns; a later call has no effect.
    void on_window_event(std::function<void(const WindowEvent&)> handler) override;

    // Main thread: the web view, null once the window is destroyed.
    WebKitWebView* view() const { return view_; }

private:
    using Action = void (*)(GtkWindow*);
    support::Status<std::string> request(Action action);
    bool keep_open_on_close_request();
    void destroyed();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer box);
    static void on_destroy(GtkWidget*, gpointer box);

    const std::string label_;
    std::weak_ptr<AppCore> core_;
    std::atomic<bool> alive_{true};
    bool draws_in_software_ = false;
    GtkWindow* window_ = nullptr;      // main thread only
    WebKitWebView* view_ = nullptr;    // main thread only

    std::mutex handlers_mutex_;
    std::vector<std::function<void(const WindowEvent&)>> handlers_;
};

}  // namespace framework::detail
