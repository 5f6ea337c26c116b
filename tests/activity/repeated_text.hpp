#pragma once
// Texts of megabytes, as a hostile or broken client may set them.
#include <cstddef>
#include <string>
#include <string_view>

namespace activity_test {

// `count` copies of `unit`.
inline std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace activity_test
