#pragma once
// The one error of every call to the workspace server. Its text is its only
// outward form: commands hand it to the page unchanged, and the page tells
// "unauthenticated" and "not signed in" apart from everything else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/json_read.hpp"

namespace api {

class ApiError {
public:
    // The HTTP layer could not deliver the request or read the whole answer.
    struct Network {
        std::string description;
    };
    // The server answered with an error status, or with a 2xx lacking data.
    struct Server {
        std::uint16_t status = 0;
        std::string message;
    };
    // A 401: the token (or, at sign-in, the credentials) was not accepted.
    struct Unauthenticated {};
    // An authenticated call while no access token is held.
    struct NotSignedIn {};
    // A 2xx answer that is not a readable envelope of the expected data.
    struct Json {
        support::json::Error error;
    };

    using Case = std::variant<Network, Server, Unauthenticated, NotSignedIn, Json>;

    // Implicit, so that `support::err(ApiError::Unauthenticated{})` converts.
    template <class C>
        requires std::is_constructible_v<Case, C&&>
    ApiError(C&& c) : case_(std::forward<C>(c)) {}

    template <class C>
    bool is() const noexcept {
        return std::holds_alternative<C>(case_);
    }
    template <class C>
    const C* get_if() const noexcept {
        return std::get_if<C>(&case_);
    }
    const Case& value() const noexcept { return case_; }

    // "network error: …", "server error 404: …", "unauthenticated",
    // "not signed in" or "json error: …".
    std::string text() const;

private:
    Case case_;
};

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code, a blank and its reason phrase ("404 Not Found"), or
// "<unknown status code>" in the phrase's place. What the server sent as its
// own phrase never matters.
std::string status_text(std::uint16_t status);

}  // namespace api
