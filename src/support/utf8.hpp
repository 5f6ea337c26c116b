#pragma once
#include <string_view>

namespace support {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace support

#include <string>

namespace support {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced with one
// U+FFFD, the way a lossy decoder of outside bytes is expected to read them.
std::string utf8_lossy(std::string_view bytes);

}  // namespace support
