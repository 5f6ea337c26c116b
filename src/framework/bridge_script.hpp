#pragma once

namespace framework::detail {

// Name of the script message channel between page and native side; the
// bridge script spells it out as window.webkit.messageHandlers.pelvane.
inline constexpr const char* kBridgeChannel = "pelvane";

// Injected at document start into the page's own world: defines
// window.__PELVANE__ with invoke, listen and unlisten.
const char* bridge_script();

}  // namespace framework::detail
