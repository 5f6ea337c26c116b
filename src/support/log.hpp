#pragma once
// Logging front end. Every record names its target (the module path the line
// belongs to) so the filter can be tuned per module from the environment.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace support::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets used across the agent.
inline constexpr std::string_view kCore = "quorvel_desktop_lib";
inline constexpr std::string_view kTimer = "quorvel_desktop_lib::timer";
inline constexpr std::string_view kAuth = "quorvel_desktop_lib::auth";
inline constexpr std::string_view kSync = "quorvel_desktop_lib::sync";
inline constexpr std::string_view kIdle = "quorvel_desktop_lib::idle";
inline constexpr std::string_view kScreenshot = "quorvel_desktop_lib::screenshot";
inline constexpr std::string_view kActivityLinux = "quorvel_desktop_lib::activity::platform_linux";

// Name of the environment variable holding the filter ("info" when unset).
inline constexpr const char* kFilterVariable = "PELVANE_LOG";

// True when a record of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// Writes one record; `file` may be null ("<unnamed>") and `line` 0.
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

}  // namespace support::log

#define QLOG_AT(level, target, ...)                                                          \
    do {                                                                                     \
        if (::support::log::enabled(level, target))                                          \
            ::support::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(target, ...) QLOG_AT(::support::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QLOG_AT(::support::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QLOG_AT(::support::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QLOG_AT(::support::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QLOG_AT(::support::log::Level::Trace, target, __VA_ARGS__)
