#pragma once
// Reading a command's named arguments from the page's argument object.
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace app {

class CommandArgs {
public:
    CommandArgs(std::string_view command, const nlohmann::ordered_json& args) : command_(command), args_(args) {}

    // A text argument; absent or null is none. The error is the page's
    // "invalid args" text.
    support::Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    // A text argument that must be present and not null.
    support::Result<std::string, std::string> required_text(std::string_view key) const;

private:
    std::string invalid(std::string_view key, std::string_view reason) const;
    std::string_view command_;
    const nlohmann::ordered_json& args_;
};

}  // namespace app
