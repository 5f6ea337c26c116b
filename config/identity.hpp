#pragma once
// The program's identity, compiled in.
#include <string_view>

namespace config {

inline constexpr std::string_view kProductName = "Pelvane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.quorvel.desktop";
inline constexpr std::string_view kPackageName = "quorvel-desktop";
inline constexpr std::string_view kAuthors = "Pelvane";
inline constexpr std::string_view kDescription =
    "Pelvane desktop agent \u2014 time tracking, screenshots, activity monitoring";

// The workspace server used when no base URL is given in the environment.
inline constexpr std::string_view kDefaultApiUrl = "https://api.pelvane.app";

}  // namespace config
