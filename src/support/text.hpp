#pragma once
#include <string>
#include <string_view>

namespace support {

// `text` without the characters of the Unicode White_Space property at either
// end; the inside is left as it is. Malformed UTF-8 is never trimmed into.
std::string_view trim_unicode_whitespace(std::string_view text);

// Percent-encodes `segment` so that it stands as exactly one URL path
// segment: everything but ALPHA, DIGIT and "-._~" becomes %XX, and so do the
// dots of a segment made of dots alone.
std::string encode_path_segment(std::string_view segment);

// Percent-encodes `component` for a URL query: everything but ALPHA, DIGIT
// and "-._~" becomes %XX (upper-case hex), so the value can neither end its
// member nor start another one.
std::string encode_query_component(std::string_view component);

}  // namespace support
