#pragma once
// Files compiled into the executable by the build (tools/embed.cpp).
#include <cstdint>
#include <span>
#include <string_view>

namespace config::embedded {

struct File {
    std::string_view key;
    std::span<const std::uint8_t> bytes;
};

std::span<const File> page_files();  // Brotli-compressed page, keyed by path
std::span<const File> icons();       // raw RGBA: "icon_32", "icon_512"

}  // namespace config::embedded
