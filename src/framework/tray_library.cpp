/*
 * Loads an AppIndicator library with dlopen and calls it through function pointers found by name,
 * so the program runs without the library at hand. open tries candidate names in order and keeps
 * the first that loads with the four required functions. The title setter is optional and becomes
 * a no-op when missing. Every TrayEntry shares the resulting TrayLibrary, which wraps each call.
 */
#include "framework/tray_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace framework::detail {
namespace {

// The library's enumerations, as documented.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using NewFn = AppIndicator* (*)(const gchar* id, const gchar* icon_name, int category);
using SetStatusFn = void (*)(AppIndicator*, int status);
using SetMenuFn = void (*)(AppIndicator*, GtkMenu* menu);
using SetIconFullFn = void (*)(AppIndicator*, const gchar* icon_name, const gchar* icon_desc);
using SetTextFn = void (*)(AppIndicator*, const gchar* text);

template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& out) {
    // The symbol's address is cast to the caller's function pointer type; the result tells whether
    // the symbol was found.
    out = reinterpret_cast<Fn>(dlsym(handle, symbol));
    return out != nullptr;
}

std::string last_dl_error() {
    // dlerror returns null when no error is pending.
    const char* text = dlerror();
    return text ? text : "unknown error";
}

}  // namespace

// After open_one succeeds, the first four pointers are non-null; set_title may stay null.
struct TrayLibrary::Functions {
    NewFn create = nullptr;
    SetStatusFn set_status = nullptr;
    SetMenuFn set_menu = nullptr;
    SetIconFullFn set_icon_full = nullptr;
    SetTextFn set_title = nullptr;  // optional: not in every release
};

void TrayLibrary::CloseLibrary::operator()(void* handle) const { dlclose(handle); }

TrayLibrary::TrayLibrary(std::string name, Handle handle, std::unique_ptr<Functions> functions)
    : name_(std::move(name)), handle_(std::move(handle)), functions_(std::move(functions)) {}

TrayLibrary::~TrayLibrary() = default;

// When the variable holds a bare name, only that library is tried. Otherwise the Ayatana library
// comes first and the older one second.
std::vector<std::string> TrayLibrary::candidate_names() {
    // A bare name only: a path would let the environment load any code file.
    if (const char* chosen = std::getenv(kTrayLibraryVariable); chosen && *chosen && !std::strchr(chosen, '/'))
        return {chosen};
    return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

support::Result<std::shared_ptr<const TrayLibrary>, std::string> TrayLibrary::open(
    const std::vector<std::string>& names) {
    // The first library that loads wins. Every refusal is kept, so two failures read "a: reason;
    // b: reason", and an empty list of names is reported as such.
    std::string refusals;
    for (const std::string& name : names) {
        auto library = open_one(name);
        if (library) return library;
        refusals += (refusals.empty() ? "" : "; ") + library.error();
    }
    if (refusals.empty()) refusals = "no library to try";
    return support::err(std::move(refusals));
}

support::Result<std::shared_ptr<const TrayLibrary>, std::string> TrayLibrary::open_one(const std::string& name) {
    // The library registers GObject types, which can never be unregistered:
    // unmapping its code would leave the type system pointing into nothing.
    Handle handle(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!handle) return support::err(fmt::format("{}: {}", name, last_dl_error()));

    auto functions = std::make_unique<Functions>();
    void* raw = handle.get();
    // All four lookups run while the list is built, before any check. The first missing symbol is
    // reported, and the handle is closed as it goes out of scope.
    for (auto [symbol, found] : {
             std::pair{"app_indicator_new", resolve(raw, "app_indicator_new", functions->create)},
             std::pair{"app_indicator_set_status", resolve(raw, "app_indicator_set_status", functions->set_status)},
             std::pair{"app_indicator_set_menu", resolve(raw, "app_indicator_set_menu", functions->set_menu)},
             std::pair{"app_indicator_set_icon_full",
                       resolve(raw, "app_indicator_set_icon_full", functions->set_icon_full)},
         }) {
        if (!found) return support::err(fmt::format("{}: has no {}", name, symbol));
    }
    resolve(raw, "app_indicator_set_title", functions->set_title);
    return std::shared_ptr<const TrayLibrary>(new TrayLibrary(name, std::move(handle), std::move(functions)));
}

AppIndicator* TrayLibrary::create(const std::string& id, const std::string& icon_name) const {
    return functions_->create(id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
}

void TrayLibrary::set_icon(AppIndicator* indicator, const std::string& icon_name,
                           const std::string& description) const {
    functions_->set_icon_full(indicator, icon_name.c_str(), description.c_str());
}

void TrayLibrary::set_title(AppIndicator* indicator, const std::string& title) const {
    // When the library lacks the title function, the tooltip is set only through set_icon, if the
    // tray has an image.
    if (functions_->set_title) functions_->set_title(indicator, title.c_str());
}

void TrayLibrary::set_menu(AppIndicator* indicator, GtkMenu* menu) const { functions_->set_menu(indicator, menu); }

void TrayLibrary::show(AppIndicator* indicator) const { functions_->set_status(indicator, kStatusActive); }

}  // namespace framework::detail
