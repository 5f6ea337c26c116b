#pragma once
#include "screenshot/captured_frame.hpp"

#include <asio/awaitable.hpp>

namespace screenshot::portal_linux {

// The whole screen through the XDG desktop portal's Screenshot interface on
// the session bus: one frame (monitor 0 of 1) or the error text. Waits for
// the portal's answer, however long the desktop takes, without holding a
// worker.
asio::awaitable<CaptureResult> capture_via_portal();

}  // namespace screenshot::portal_linux
