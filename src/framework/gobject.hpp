#pragma once
// Owning holders for the GLib, GObject and WebKit handles the framework keeps,
// so every reference is released on every path.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace framework::detail {

// One strong reference to a GObject.
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller already owns ("transfer full").
    static GRef adopt(T* object) { return GRef(object); }
    // Adds a reference of its own ("transfer none").
    static GRef share(T* object) {
        if (object) g_object_ref(object);
        return GRef(object);
    }
    ~GRef() { reset(); }
    GRef(const GRef& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GRef& operator=(const GRef& other) {
        GRef copy(other);
        swap(copy);
        return *this;
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        GRef moved(std::move(other));
        swap(moved);
        return *this;
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_) g_object_unref(std::exchange(object_, nullptr));
    }
    void swap(GRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit GRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// A unique_ptr for plain GLib handles that have their own free function.
template <auto Free>
struct GFreeBy {
    template <class T>
    void operator()(T* handle) const {
        if (handle) Free(handle);
    }
};

inline void free_gchar(gchar* text) { g_free(text); }

using GVariantPtr = std::unique_ptr<GVariant, GFreeBy<g_variant_unref>>;
using GCharPtr = std::unique_ptr<gchar, GFreeBy<free_gchar>>;

// Receives a GError from a GLib call: `call(..., error.out())`.
class ErrorSlot {
public:
    GError** out() { return &raw_; }
    ~ErrorSlot() {
        if (raw_) g_error_free(raw_);
    }
    explicit operator bool() const { return raw_ != nullptr; }
    const char* message() const { return raw_ && raw_->message ? raw_->message : "unknown error"; }
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

private:
    GError* raw_ = nullptr;
};

}  // namespace framework::detail
