#pragma once
// How a web view draws its page. Without a GPU, WebKit's compositor runs
// its GL in software (llvmpipe), and each frame the page changes costs
// several times what drawing the page straight into the window does: the
// running clock's tick, a blinking caret, the first paint. Such a view
// draws uncomposited until the page first needs an effect that only
// compositing draws (the backdrop blur). WebKit does not leave compositing
// once it entered it, so from then on the view stays composited.
#include <webkit2/webkit2.h>

#include <filesystem>

namespace framework {

// Whether `dri_dir` (normally /dev/dri) holds a GPU render node.
bool has_render_node(const std::filesystem::path& dri_dir);

// Before the page loads: draws it straight into the window.
void draw_page_uncomposited(WebKitWebView* view);
// At any time, the page keeping its state.
void composite_page(WebKitWebView* view);

}  // namespace framework
