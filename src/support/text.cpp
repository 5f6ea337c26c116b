#include "support/text.hpp"

#include <cstdint>

#include "support/utf8.hpp"

namespace support {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Only a well-formed sequence can be white space: the bits of a malformed or
// overlong one (C2 05, C0 A0, E0 80 A0) may spell a space, but it is none.
bool is_white_space_at(std::string_view s, std::size_t at, std::size_t end) {
    const auto cp = decode_utf8(s.substr(0, end), at);
    return cp && at + cp->length == end && is_white_space(cp->value);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto cp = decode_utf8(text, begin);
        if (!cp || !is_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A sequence is at most four bytes: its lead lies within three continuation bytes of the end.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        if (!is_white_space_at(text, start, end)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// `keep` says which bytes stay as they are; every other one becomes %XX.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
    // "." and ".." would be taken as dot segments and move the path.
    const bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
    return percent_encode(segment, [only_dots](unsigned char c) { return is_unreserved(c) && !(only_dots && c == '.'); });
}

std::string encode_query_component(std::string_view component) { return percent_encode(component, is_unreserved); }

}  // namespace support
