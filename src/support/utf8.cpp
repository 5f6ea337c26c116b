/*
 * Decodes and checks UTF-8 and trims or repairs it. decode_utf8 is the strict reader: it checks
 * the lead byte, each continuation byte, the smallest value each length may hold, surrogates and
 * the U+10FFFF ceiling. is_valid_utf8 walks the text with it. first_code_points and
 * without_cut_sequence only look at lead and continuation bits. utf8_lossy copies valid text
 * whole; otherwise it walks the bytes itself, narrowing the second byte's range per lead so that
 * each ill-formed run becomes one U+FFFD.
 */
#include "support/utf8.hpp"

namespace support {

std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t extra;
    std::uint32_t cp;
    if (lead < 0x80) return CodePoint{lead, 1};
    if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
    else return std::nullopt;
    // The lead needs `extra` bytes after it: with a 5-byte text, at 3 and extra 2, only 2 bytes
    // remain, so the sequence is cut short.
    if (text.size() - at <= extra) return std::nullopt;
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by extra. C0 A0 decodes to 0x20 with extra 1, below 0x80, so that overlong form is
    // refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return CodePoint{cp, extra + 1};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto cp = decode_utf8(text, at);
        if (!cp) return false;
        at += cp->length;
    }
    return true;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only lead bytes are counted, and count is tested before it drops: with count 2, the
        // third lead's offset ends the result.
        const bool starts_one = (static_cast<std::uint8_t>(text[at]) & 0xC0) != 0x80;
        if (starts_one && count-- == 0) return text.substr(0, at);
    }
    return text;
}

std::string_view without_cut_sequence(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Looks back at most three bytes for a lead. E2 82 at the end has back 2 and length 3, so both
    // bytes go; a lead whose sequence is complete stays.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<std::uint8_t>(bytes[n - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xC2 && byte <= 0xDF ? 2
                                   : byte >= 0xE0 && byte <= 0xEF ? 3
                                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                  : 1;
        return length > back ? bytes.substr(0, n - back) : bytes;
    }
    return bytes;
}

}  // namespace support

namespace support {

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int extra = 0;
        // E0, ED, F0 and F4 narrow this range, which refuses overlong forms, surrogates and values
        // past U+10FFFF at the first byte that cannot fit.
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if (c == 0xE0) { extra = 2; lo = 0xA0; }
        else if (c == 0xED) { extra = 2; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) extra = 2;
        else if (c == 0xF0) { extra = 3; lo = 0x90; }
        else if (c == 0xF4) { extra = 3; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) extra = 3;
        else {
            // Bytes that never start a sequence (80–C1, F5–FF) each become one U+FFFD on their
            // own.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        // On a mismatch, j stops before the offending byte, so that byte is read again as a new
        // start: E2 82 41 gives U+FFFD, then 'A'.
        while (got < extra && j < n) {
            const std::uint8_t b = p[j];
            const bool fits = got == 0 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
            if (!fits) break;
            ++j;
            ++got;
        }
        if (got == extra) {
            out.append(bytes.data() + i, j - i);
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

}  // namespace support
