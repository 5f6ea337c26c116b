#pragma once
// A start-up failure that ends the program, shown in a window as well as on
// standard error: started from a menu, nobody reads standard error.
#include <string>

namespace framework {

// The title of the window, which names nothing but the failure.
inline constexpr const char* kFailureDialogTitle = "Pelvane could not start";

// Shows `text` in a window with one button and returns once it is pressed or
// the window closed. Without a display that can be opened it returns at once
// and shows nothing.
void show_failure_dialog(const std::string& text);

}  // namespace framework
