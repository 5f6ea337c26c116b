#pragma once
// The records read from the workspace server's answers: the envelope around
// every answer, its error part and the data of a token renewal.
#include <optional>
#include <string>

#include "support/json_read.hpp"

namespace api {

struct ApiErrorBody {
    std::optional<std::string> message;
};

// `success` is read only so that a wrong type refuses the envelope; nothing
// ever looks at its value.
template <class T>
struct ApiEnvelope {
    std::optional<bool> success;
    std::optional<T> data;  // null counts as absent
    std::optional<ApiErrorBody> error;
};

struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
};

void json_fields(support::json::Fields& f, ApiErrorBody& body);
void json_fields(support::json::Fields& f, RefreshResponse& response);

template <class T>
void json_fields(support::json::Fields& f, ApiEnvelope<T>& envelope) {
    f.name("ApiEnvelope");
    f.optional("success", envelope.success);
    f.optional("data", envelope.data);
    f.optional("error", envelope.error);
}

}  // namespace api
