/*
 * Carries out the random edits behind Mutator: mutate copies the base, applies one to four edits
 * through change_once, and caps the size of the result. Every random choice goes through below, so
 * one seed replays the same sequence of edits. The edits draw on a table of edge-case tokens, a
 * set of bytes that are structural to JSON, and slices of other inputs in the pool.
 */
#include "tests/fuzz/mutator.hpp"

#include <array>
#include <string_view>

namespace fuzz {
namespace {

using namespace std::string_view_literals;

// Texts at the edges of what JSON, UTF-8 and the records allow.
constexpr std::array kTokens = {
    "null"sv, "true"sv, "false"sv, "0"sv, "-0"sv, "1e309"sv, "-1e-400"sv, "18446744073709551616"sv,
    "-9223372036854775809"sv, "9223372036854775807"sv, "1.5"sv, "\"\""sv, "[]"sv, "{}"sv, ","sv, ":"sv,
    "\"\\u0000\""sv, "\"\\ud800\""sv, "\"\\udc00\\ud800\""sv, "\\u"sv, "\\"sv, "\""sv, "\xc0\xaf"sv,
    "\xed\xa0\x80"sv, "\xf4\x90\x80\x80"sv, "\xe0\x80\xa0"sv, "\xc2\x05"sv, "\xff"sv, "\x00"sv, "\r\n"sv,
    "\"id\":"sv, "\"op\":\"invoke\""sv, "\"cmd\":"sv, "\"args\":"sv, "\"event.listen\""sv, "\"event.unlisten\""sv,
    "\"user\":"sv, "\"email\":"sv, "\"full_name\":"sv, "\"plan\":"sv, "\"role\":"sv, "\"slug\":"sv,
};
constexpr std::string_view kStructural = "{}[]\",:\\ 0-eE.nu";

}  // namespace

std::string Mutator::mutate(const std::string& base, const std::vector<std::string>& others) {
    std::string text = base;
    // below(4) gives 0 to 3, so each mutation makes 1 to 4 edits.
    std::size_t changes = 1 + below(4);
    for (std::size_t i = 0; i < changes; ++i) change_once(text, others);
    // The cap is 1<<20 = 1048576 bytes; without it, nesting and repeated ranges could make the
    // text grow from one generation of the pool to the next.
    if (text.size() > 1 << 20) text.resize(1 << 20);
    return text;
}

void Mutator::change_once(std::string& text, const std::vector<std::string>& others) {
    // at ranges over 0..size so that an insertion can land at the very end; the byte edits take at
    // % size, so at == size wraps to index 0 (size 5, at 5 gives index 0).
    const std::size_t at = below(text.size() + 1);
    // There are eleven outcomes: cases 0 to 9, and 10 for the default; tokens get two of the
    // eleven.
    switch (below(11)) {
        case 0:  // flip one bit
            if (!text.empty()) text[at % text.size()] ^= static_cast<char>(1u << below(8));
            break;
        case 1:  // any byte
            if (!text.empty()) text[at % text.size()] = static_cast<char>(below(256));
            break;
        case 2:  // a byte that means something to a JSON reader
            text.insert(at, 1, kStructural[below(kStructural.size())]);
            break;
        case 3: {  // remove a range
            // The removed length is 0 up to the lesser of the bytes left after at and 16 (size 10,
            // at 7 gives 0 to 3); on empty text at is 0 and nothing is erased.
            std::size_t length = below(std::min<std::size_t>(text.size() - std::min(at, text.size()), 16) + 1);
            text.erase(std::min(at, text.size()), length);
            break;
        }
        case 4: {  // repeat a range
            if (text.empty()) break;
            std::size_t from = below(text.size());
            // from < size, so at least one byte remains to copy, and at most 32 are copied.
            std::size_t length = 1 + below(std::min<std::size_t>(text.size() - from, 32));
            text.insert(at, text.substr(from, length));
            break;
        }
        case 5:
        case 6:  // a token
            text.insert(at, kTokens[below(kTokens.size())]);
            break;
        case 7: {  // nesting near and past the readers' limits
            // One time in four the depth is anywhere from 1 to 400; otherwise it is 120 to 135, a
            // narrow band.
            std::size_t depth = below(4) == 0 ? 1 + below(400) : 120 + below(16);
            std::string nested;
            if (below(2)) {
                nested = std::string(depth, '[') + std::string(depth, ']');
            } else {
                // With depth 2 this builds {"a":{"a":1}}, which is balanced like the array form.
                for (std::size_t i = 0; i < depth; ++i) nested += "{\"a\":";
                nested += "1" + std::string(depth, '}');
            }
            text.insert(at, nested);
            break;
        }
        case 8: {  // a piece of another input
            if (others.empty()) break;
            const std::string& other = others[below(others.size())];
            if (other.empty()) break;
            std::size_t from = below(other.size());
            // The slice runs from a random start to somewhere between one byte past it and the end
            // of the other input.
            text.insert(at, other.substr(from, 1 + below(other.size() - from)));
            break;
        }
        case 9: {  // wrap the value after a colon in arrays, keeping the text well formed
            // The search looks for a colon at or after at, then falls back to the first colon in
            // the text.
            std::size_t colon = text.find(':', at);
            if (colon == std::string::npos) colon = text.find(':');
            if (colon == std::string::npos) break;
            std::size_t value_end = text.find_first_of(",}]", colon + 1);
            if (value_end == std::string::npos) break;
            std::size_t depth = below(2) ? 120 + below(16) : 1 + below(300);
            // The closers go in first because value_end lies after colon + 1; inserting the
            // openers first would shift value_end by depth. With depth 2, "a":1} becomes
            // "a":[[1]]}.
            text.insert(value_end, std::string(depth, ']'));
            text.insert(colon + 1, std::string(depth, '['));
            break;
        }
        default:  // cut short, now and then
            // Only one in four draws of case 10 actually truncate.
            if (below(4) != 0) break;
            text.resize(at);
            break;
    }
}

}  // namespace fuzz
