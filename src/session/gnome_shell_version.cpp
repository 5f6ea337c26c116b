#include "session/gnome_shell_version.hpp"

#include "proc/system_command.hpp"
#include "session/session_bus.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

#include <charconv>
#include <chrono>

namespace session {
namespace {

// The Shell answers a property at once; a hung one must not hold the
// session report, which runs on the main thread.
constexpr std::chrono::seconds kBusCallTimeout{2};
constexpr std::chrono::seconds kToolLimit{5};

std::optional<int> running_shell_major() {
    const auto reply = call_session_bus("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                        "Get", g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"),
                                        G_VARIANT_TYPE("(v)"), kBusCallTimeout);
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    const VariantPtr value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return parse_gnome_shell_major(g_variant_get_string(value.get(), nullptr));
}

std::optional<int> installed_shell_major() {
    const auto run = proc::system_command("gnome-shell").arg("--version").time_limit(kToolLimit).output();
    if (!run || !run->success()) return std::nullopt;
    return parse_gnome_shell_major(support::utf8_lossy(run->stdout_bytes));
}

}  // namespace

std::optional<int> parse_gnome_shell_major(std::string_view text) {
    text = support::trim_unicode_whitespace(text);
    if (text.starts_with("GNOME Shell")) text = support::trim_unicode_whitespace(text.substr(11));
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int major = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
    if (ec != std::errc()) return std::nullopt;
    return major;
}

std::optional<int> gnome_shell_major_version() {
    if (auto major = running_shell_major()) return major;
    return installed_shell_major();
}

}  // namespace session
