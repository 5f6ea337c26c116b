#include "auth/device.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "support/utf8.hpp"

namespace auth::device {

namespace {

constexpr std::string_view kUnknownHost = "unknown";
constexpr std::string_view kOsType = "linux";
constexpr std::string_view kOsVersion = "unknown";
constexpr std::string_view kPackageName = "quorvel-desktop";

std::optional<std::string> reported_host_name() {
    // Far above the kernel's 64-byte node name, so the call never truncates.
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
    buffer.back() = '\0';
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

std::string lower_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

}  // namespace

std::string host_name_or_unknown(std::optional<std::string_view> reported) {
    if (!reported || !support::is_valid_utf8(*reported)) return std::string(kUnknownHost);
    return std::string(*reported);
}

std::string host_name() {
    const auto reported = reported_host_name();
    return host_name_or_unknown(reported ? std::optional<std::string_view>(*reported) : std::nullopt);
}

std::string fingerprint_for(std::string_view host_name) {
    std::string text(host_name);
    for (std::string_view part : {kOsType, kOsVersion, kPackageName}) {
        text += '|';
        text += part;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // SHA-256 over memory only fails when OpenSSL cannot allocate; the
    // fingerprint is then empty and the server refuses it.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    return lower_hex(digest.data(), size);
}

std::string fingerprint_hash() { return fingerprint_for(host_name()); }

DeviceInfo info_for(std::string_view host_name) {
    return DeviceInfo{fingerprint_for(host_name), std::string(host_name) + "'s Linux machine", std::string(host_name),
                      std::string(kOsType), std::string(kOsVersion)};
}

DeviceInfo collect_info() { return info_for(host_name()); }

}  // namespace auth::device
