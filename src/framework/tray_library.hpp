#pragma once
// The AppIndicator library, loaded at run time: desktops without it (or
// without a tray host) must still run the application, so it is never a
// link-time dependency. Only the few functions the tray needs are resolved.
#include "support/result.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace framework::detail {

// The library's indicator object: a GObject we only ever hold by pointer.
struct AppIndicator;

// Names the one library to load instead of the system's AppIndicator
// libraries. A hook for tests, which name a missing or unsuitable library
// to see the application run without a tray. Only a bare name is taken,
// looked up like any shared library; a path is ignored.
inline constexpr const char* kTrayLibraryVariable = "QUORVEL_TRAY_LIBRARY";

class TrayLibrary {
public:
    // The Ayatana library, then the older Canonical one; or only the name in
    // kTrayLibraryVariable when it is set.
    static std::vector<std::string> candidate_names();

    // The first candidate that loads and has every function the tray needs;
    // otherwise why each one was refused.
    static support::Result<std::shared_ptr<const TrayLibrary>, std::string> open(
        const std::vector<std::string>& names);

    ~TrayLibrary();
    TrayLibrary(const TrayLibrary&) = delete;
    TrayLibrary& operator=(const TrayLibrary&) = delete;

    const std::string& name() const { return name_; }

    // Main thread. A new indicator, owned by the caller ("transfer full").
    AppIndicator* create(const std::string& id, const std::string& icon_name) const;
    // `icon_name` may be a file's absolute path.
    void set_icon(AppIndicator* indicator, const std::string& icon_name, const std::string& description) const;
    // The indicator protocol has no tooltip; hosts show the title in its place.
    // Does nothing with a library too old to have titles.
    void set_title(AppIndicator* indicator, const std::string& title) const;
    void set_menu(AppIndicator* indicator, GtkMenu* menu) const;
    void show(AppIndicator* indicator) const;

private:
    struct Functions;
    struct CloseLibrary {
        void operator()(void* handle) const;
    };
    using Handle = std::unique_ptr<void, CloseLibrary>;

    TrayLibrary(std::string name, Handle handle, std::unique_ptr<Functions> functions);
    static support::Result<std::shared_ptr<const TrayLibrary>, std::string> open_one(const std::string& name);

    std::string name_;
    Handle handle_;
    std::unique_ptr<Functions> functions_;
};

}  // namespace framework::detail
