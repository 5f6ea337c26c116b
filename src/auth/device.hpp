#pragma once
// What identifies this machine to the workspace server.
#include <optional>
#include <string>
#include <string_view>

namespace auth::device {

// This machine as the server sees it; computed afresh at every call, so a
// renamed host takes effect at the next registration or sign-in.
struct DeviceInfo {
    std::string fingerprint;   // fingerprint_for(host name)
    std::string device_name;   // "{host}'s Linux machine"
    std::string machine_name;  // the host name
    std::string os_type;
    std::string os_version;

    bool operator==(const DeviceInfo&) const = default;
};

// The description of a machine that reports this host name (already passed
// through host_name_or_unknown).
DeviceInfo info_for(std::string_view host_name);

// info_for(host_name()).
DeviceInfo collect_info();

// The name the C library reports, used as it is when it is UTF-8 (not
// trimmed, case kept, possibly empty); else "unknown".
std::string host_name();

// The rule of host_name() applied to what the host-name call gave: none when
// the call failed.
std::string host_name_or_unknown(std::optional<std::string_view> reported);

// 64 lower-case hex digits: SHA-256 of host name, "linux", "unknown" and
// "quorvel-desktop" joined by "|".
std::string fingerprint_for(std::string_view host_name);

// fingerprint_for(host_name()); read afresh at every call, so a renamed host
// takes effect at once.
std::string fingerprint_hash();

}  // namespace auth::device
