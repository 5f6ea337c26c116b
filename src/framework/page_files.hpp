#pragma once
// The embedded page's files and how a request path finds one.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace framework {

// The embedded page: Brotli-compressed files keyed by absolute path ("/index.html").
using PageFiles = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;

// Serves one request path from the page files: "" and "/" mean index.html; a
// missing path tries path + ".html", path + "/index.html", then index.html.
struct PageFile {
    std::string bytes;
    std::string content_type;
};
std::optional<PageFile> lookup_page_file(const PageFiles& files, std::string_view path);

}  // namespace framework
