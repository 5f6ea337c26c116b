#include "auth/device.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "support/sha256.hpp"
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
    // Empty only when OpenSSL cannot allocate; the server then refuses it.
    return support::sha256_hex(text);
}

std::string fingerprint_hash() { return fingerprint_for(host_name()); }

DeviceInfo info_for(std::string_view host_name) {
    return DeviceInfo{fingerprint_for(host_name), std::string(host_name) + "'s Linux machine", std::string(host_name),
                      std::string(kOsType), std::string(kOsVersion)};
}

DeviceInfo collect_info() { return info_for(host_name()); }

}  // namespace auth::device
