#include "api/envelope.hpp"

namespace api {

void json_fields(support::json::Fields& f, ApiErrorBody& body) {
    f.name("ApiErrorBody");
    f.optional("message", body.message);
}

void json_fields(support::json::Fields& f, RefreshResponse& response) {
    f.name("RefreshResponse");
    f.required("access_token", response.access_token);
    f.required("refresh_token", response.refresh_token);
}

}  // namespace api
