#pragma once
// Registering this machine with the workspace server as a device.
#include <asio/awaitable.hpp>

#include <string>

#include "api/error.hpp"
#include "state/app_state.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace auth {

// The data of the server's answer to a registration; only the id is used.
struct DeviceRegistrationResponse {
    std::string id;
    std::string status;
};

void json_fields(support::json::Fields& f, DeviceRegistrationResponse& response);

// Registers again at every call and stores the server's id as the device id,
// replacing any earlier one, and writes the token files. On an error the
// device id stays as it was.
asio::awaitable<support::Result<std::string, api::ApiError>> cmd_register_device(state::AppState& state);

}  // namespace auth
