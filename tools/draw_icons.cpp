// Build-time tool: draws the window and tray icons as raw RGBA files.
//   draw_icons <out-dir>  -> icon_32.rgba, icon_512.rgba
#include "config/icon.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: draw_icons <out-dir>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (int size : {32, 512}) {
        const auto pixels = config::draw_clock_icon(size);
        std::ofstream out(dir / ("icon_" + std::to_string(size) + ".rgba"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
        if (!out) return 1;
    }
    return 0;
}
