#pragma once
#include "screenshot/captured_frame.hpp"

#include <asio/awaitable.hpp>

#include <chrono>

namespace screenshot::portal_linux {

// How long a request may go without the portal's answer before it is closed.
// A desktop's permission dialogue takes its time, but GNOME drops an answer
// given late to it, and a request left open would stop every screenshot after
// it.
inline constexpr std::chrono::seconds kAnswerLimit{120};

// The whole screen through the XDG desktop portal's Screenshot interface on
// the session bus: one frame (monitor 0 of 1) or the error text. Waits for
// the portal's answer without holding a worker, until the portal that took
// the request leaves its name or `answer_limit` passes; a request out of
// time is closed, so its dialogue goes too.
asio::awaitable<CaptureResult> capture_via_portal(std::chrono::seconds answer_limit = kAnswerLimit);

}  // namespace screenshot::portal_linux
