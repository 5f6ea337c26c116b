#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace support {

struct CodePoint {
    std::uint32_t value;
    std::size_t length;  // bytes of its sequence
};

// The well-formed UTF-8 sequence that starts at byte `at`; none for a byte
// that starts none, a sequence cut short, an overlong form, a surrogate or a
// code point past U+10FFFF.
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t at);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first `count` code points of well-formed UTF-8 `text`; all of it when
// it holds no more.
std::string_view first_code_points(std::string_view text, std::size_t count);

// `bytes` without the start of a UTF-8 sequence that a cut left unfinished
// at its end; anything else at the end stays, valid or not.
std::string_view without_cut_sequence(std::string_view bytes);

}  // namespace support

#include <string>

namespace support {

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced with one
// U+FFFD, the way a lossy decoder of outside bytes is expected to read them.
std::string utf8_lossy(std::string_view bytes);

}  // namespace support
