#include "auth/registration.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "auth/persisted_state.hpp"
#include "auth/device.hpp"
#include "config/identity.hpp"

namespace auth {

namespace {

constexpr std::string_view kRegisterPath = "/devices/register";

asio::awaitable<void> store_device_id(state::AppState& state, std::string id) {
    auto auth = co_await state.auth.lock();
    auth->device_id = std::move(id);
    auth::save_persisted(*auth);
}

// nlohmann::json orders its keys, which gives the ascending body order.
nlohmann::json registration_body(const device::DeviceInfo& info) {
    return {{"agent_version", config::kVersion}, {"device_name", info.device_name},
            {"fingerprint_hash", info.fingerprint}, {"machine_name", info.machine_name},
            {"os_type", info.os_type},           {"os_version", info.os_version}};
}

}  // namespace

void json_fields(support::json::Fields& f, DeviceRegistrationResponse& response) {
    f.name("DeviceRegistrationResponse");
    f.required("id", response.id);
    f.required("status", response.status);
}

asio::awaitable<support::Result<std::string, api::ApiError>> cmd_register_device(state::AppState& state) {
    const device::DeviceInfo info = device::collect_info();
    api::ApiClient client(state.api_url);
    nlohmann::json body = registration_body(info);
    auto answer = co_await authed<DeviceRegistrationResponse>(client, state.auth, api::Method::Post,
                                                              std::string(kRegisterPath), std::move(body));
    if (!answer) co_return support::pass_error(answer);
    std::string id = std::move(answer->id);
    co_await store_device_id(state, id);
    co_return id;
}

}  // namespace auth
