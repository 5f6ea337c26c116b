#pragma once
// A test hook: what a desktop host's click on a tray icon leads to, without
// a host on the bus.
#include "framework/framework.hpp"

namespace framework::detail {

// Runs the icon-event handlers of `tray` at once on the calling thread (the
// framework runs them on the main thread). False when `tray` is not one the
// framework built.
bool deliver_tray_icon_event(TrayHandle& tray, const TrayIconEvent& event);

}  // namespace framework::detail
