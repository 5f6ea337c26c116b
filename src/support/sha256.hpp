#pragma once
#include <string>
#include <string_view>

namespace support {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits; empty only when
// OpenSSL cannot allocate.
std::string sha256_hex(std::string_view bytes);

}  // namespace support
