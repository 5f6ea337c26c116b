#pragma once
// Our web-view application layer on GTK 3 and WebKitGTK 4.1: one window per
// configured label showing the embedded page, a bridge through which the page
// invokes named commands and listens to named events, a single-instance guard
// on the session bus, and the few desktop facilities the agent needs.
//
// Threads: everything GTK runs on the main thread. AppHandle's methods may be
// called from any thread; window requests and page events are marshalled to
// the main thread.
//
// The pieces: framework/config.hpp (what the application is built from),
// framework/handles.hpp (the running application, its windows, tray icons and
// command calls), framework/builder.hpp (building and running it) and
// framework/page_files.hpp (the embedded page).
#include "framework/builder.hpp"
#include "framework/config.hpp"
#include "framework/handles.hpp"
#include "framework/page_files.hpp"
