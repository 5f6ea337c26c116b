#include "activity/platform_linux/tool_replies.hpp"

#include "session/companion_extension.hpp"

#include <string>
#include <utility>
#include <vector>

namespace activity::platform_linux {
namespace {

std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A string member, non-empty, cut to the probe's bound.
std::optional<std::string> non_empty_string(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return bounded_text(text);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// A window named by a JSON object's members: the name must be a non-empty
// string, the title is kept when it is one.
std::optional<ActiveWindow> named_window(const nlohmann::json& value, const char* name_key) {
    auto name = non_empty_string(value, name_key);
    if (!name) return std::nullopt;
    return ActiveWindow{std::move(*name), non_empty_string(value, "title"), std::nullopt};
}

ActiveWindow sway_window(const nlohmann::json& node) {
    std::string name;
    const auto app_id = node.find("app_id");
    if (app_id != node.end() && app_id->is_string()) {
        name = app_id->get<std::string>();
    } else if (const auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
        if (const auto cls = props->find("class"); cls != props->end() && cls->is_string()) name = cls->get<std::string>();
    }
    if (name.empty()) name = "Unknown";
    return ActiveWindow{bounded_text(name), non_empty_string(node, "name"), std::nullopt};
}

}  // namespace

std::optional<ActiveWindow> parse_focused_reply(std::string_view gdbus_stdout) {
    auto text = session::extension_reply_string(gdbus_stdout);
    if (!text) return std::nullopt;
    replace_all(*text, "\\'", "'");
    replace_all(*text, "\\\\", "\\");
    const auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return named_window(*value, "app");
}

std::optional<ActiveWindow> parse_hyprland_reply(std::string_view hyprctl_stdout) {
    const auto value = parse_json(hyprctl_stdout);
    if (!value) return std::nullopt;
    return named_window(*value, "class");
}

std::optional<ActiveWindow> parse_sway_tree(std::string_view swaymsg_stdout) {
    const auto value = parse_json(swaymsg_stdout);
    if (!value) return std::nullopt;
    return find_focused_sway(*value);
}

std::optional<ActiveWindow> find_focused_sway(const nlohmann::json& root) {
    // An explicit stack instead of recursion: a tree nested a million deep is
    // only a few megabytes of output, and must not overflow a worker's stack.
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const auto* node = pending.back();
        pending.pop_back();
        if (!node->is_object()) continue;
        if (const auto focused = node->find("focused"); focused != node->end() && focused->is_boolean() &&
                                                        focused->get<bool>())
            return sway_window(*node);
        // Pushed in reverse so that "nodes" come off first, in order, then
        // "floating_nodes".
        for (const char* key : {"floating_nodes", "nodes"}) {
            const auto children = node->find(key);
            if (children == node->end() || !children->is_array()) continue;
            for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
        }
    }
    return std::nullopt;
}

}  // namespace activity::platform_linux
