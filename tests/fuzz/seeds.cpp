/*
 * Scans a source file's bytes for raw string literals and returns the body of each, in order. A
 * candidate that is not a literal's opening is skipped, and a literal that is never closed ends
 * the scan.
 */
#include "tests/fuzz/seeds.hpp"

#include <cctype>
#include <fstream>
#include <iterator>

namespace fuzz {

std::vector<std::string> raw_literals_of(const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> literals;
    std::size_t at = 0;
    while ((at = text.find("R\"", at)) != std::string::npos) {
        // Not a literal's prefix when it ends a name or stands inside another string ("R").
        const char before = at > 0 ? text[at - 1] : ' ';
        std::size_t open = text.find('(', at + 2);
        // The delimiter must be at most 16 characters and must hold no space, newline, quote,
        // backslash or ')'.
        if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '"' ||
            open == std::string::npos || open - at - 2 > 16 ||
            text.substr(at + 2, open - at - 2).find_first_of(" \n\"\\)") != std::string::npos) {
            at += 2;
            continue;
        }
        const std::string delimiter = text.substr(at + 2, open - at - 2);
        const std::string end = ")" + delimiter + "\"";
        std::size_t close = text.find(end, open + 1);
        // With no closing sequence, the rest of the file yields nothing.
        if (close == std::string::npos) break;
        literals.push_back(text.substr(open + 1, close - open - 1));
        // The scan resumes after the closing sequence, so an R" inside a body is never scanned;
        // R"js(x)js" gives delimiter js, end )js" and body x.
        at = close + end.size();
    }
    return literals;
}

}  // namespace fuzz
