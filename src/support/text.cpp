#include "support/text.hpp"

#include <cstdint>

namespace support {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that
// cannot start one.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

std::uint32_t decode(std::string_view s, std::size_t at, int len) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t c = static_cast<unsigned char>(s[at]) & kLeadMask[len];
    for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return c;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const int len = sequence_length(static_cast<unsigned char>(text[begin]));
        if (len == 0 || begin + len > text.size() || !is_white_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        const int len = sequence_length(static_cast<unsigned char>(text[start]));
        if (len == 0 || start + len != end || !is_white_space(decode(text, start, len))) break;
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
