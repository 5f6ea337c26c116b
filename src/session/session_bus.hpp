#pragma once
// One method call to a desktop service on the session bus, bounded in time.
#include <gio/gio.h>

#include <chrono>
#include <memory>

namespace session {

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Calls `method` of `interface` on `path` of `destination` and waits up to
// `timeout` for a reply of `reply_type`; none when the bus cannot be reached,
// nobody answers in time or the answer is an error. No service is started
// for it: a desktop without one has nothing to start. Takes `args` over
// (may be null).
VariantPtr call_session_bus(const char* destination, const char* path, const char* interface, const char* method,
                            GVariant* args, const GVariantType* reply_type, std::chrono::milliseconds timeout);

}  // namespace session
