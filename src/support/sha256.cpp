/*
 * Hashes the bytes with OpenSSL's one-shot digest and writes each digest byte as two lower-case
 * hex digits, high nibble first.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace support {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // A failed digest returns the empty string, which no real SHA-256 result can be.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace support
