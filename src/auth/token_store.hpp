#pragma once
// The three small files that keep the signed-in state across restarts. Every
// caller drops the errors: the files are a cache of the in-memory state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"
#include "support/result.hpp"

namespace auth::token_store {

class StoreError {
public:
    enum class Kind : std::uint8_t { Io, Json, NotFound };

    static StoreError io(std::error_code cause) { return StoreError(Kind::Io, cause, std::nullopt); }
    static StoreError json(support::json::Error cause) { return StoreError(Kind::Json, {}, std::move(cause)); }
    static StoreError not_found() { return StoreError(Kind::NotFound, {}, std::nullopt); }

    Kind kind() const { return kind_; }
    // Set for Io; content that is not UTF-8 is std::errc::illegal_byte_sequence.
    const std::error_code& io_error() const { return io_; }
    // Set for Json.
    const std::optional<support::json::Error>& json_error() const { return json_; }

private:
    StoreError(Kind kind, std::error_code io, std::optional<support::json::Error> json)
        : kind_(kind), io_(io), json_(std::move(json)) {}

    Kind kind_;
    std::error_code io_;
    std::optional<support::json::Error> json_;
};

// The token root: "Pelvane" in the user data directory, else in the
// system's temporary directory.
std::filesystem::path fallback_dir();

namespace platform {

// The token root, then the service, then name + ".txt". Makes any missing
// folder on the way owner-only (0700) and narrows the token root and the
// service folder to 0700; a failure is left for the read or write to report.
std::filesystem::path path_for(std::string_view service, std::string_view name);

// Every operation below goes through the token root and the service folder
// without following links, and refuses a link in place of a folder or file,
// or a folder or file of another user: an Io error, logged with the path.
// Files the user owns are used whatever their mode and narrowed to 0600.

// The whole content, byte for byte. A missing file is NotFound; anything
// unreadable, content that is not UTF-8 included, is Io.
support::Result<std::string, StoreError> read(std::string_view service, std::string_view name);

// Creates or truncates the file, leaves it owner-only (0600) and writes the
// whole text. Nothing goes to a temporary file first and nothing is synced.
support::Status<StoreError> write(std::string_view service, std::string_view name, std::string_view text);

// Removes the file if it is there. Named `remove` because `delete` is a C++
// keyword; it always succeeds, a failure to remove is ignored.
void remove(std::string_view service, std::string_view name);

}  // namespace platform

// Encodes first, so an encoding failure (text that is not UTF-8) leaves the
// file untouched; then writes the compact text like a token.
support::Status<StoreError> write_json(std::string_view service, std::string_view name,
                                       const nlohmann::ordered_json& value);

// Reads the file like platform::read, then the whole text as one T.
template <class T>
support::Result<T, StoreError> read_json(std::string_view service, std::string_view name) {
    auto text = platform::read(service, name);
    if (!text) return support::err(std::move(text).error());
    auto value = support::json::read<T>(*text);
    if (!value) return support::err(StoreError::json(std::move(value).error()));
    return std::move(value).value();
}

}  // namespace auth::token_store
