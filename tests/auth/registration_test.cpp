// The machine's description and its registration, over loopback HTTP with
// real token files.
#include "auth/registration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth/device.hpp"
#include "tests/auth/command_env.hpp"

namespace {

using auth_testing::CommandTest;
using testing_support::Endpoint;
using testing_support::Failure;
namespace device = auth::device;

// The description depends only on the host name. The fingerprint is that name's hash, and the
// device name appends "'s Linux machine" even to an empty host. OS type and version are fixed
// values.
TEST(DeviceInfo, DescribesTheMachineByItsHostName) {
    struct Case {
        const char* host;
        const char* device_name;
    };
    const Case cases[] = {
        {"box", "box's Linux machine"},
        {"", "'s Linux machine"},
        {"Box.Example.COM", "Box.Example.COM's Linux machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const device::DeviceInfo info = device::info_for(c.host);
        EXPECT_EQ(info.fingerprint, device::fingerprint_for(c.host));
        EXPECT_EQ(info.device_name, c.device_name);
        EXPECT_EQ(info.machine_name, c.host);
        EXPECT_EQ(info.os_type, "linux");
        EXPECT_EQ(info.os_version, "unknown");
    }
    // collect_info must equal info_for applied to the live host name.
    EXPECT_EQ(device::collect_info(), device::info_for(device::host_name()));
}

using RegistrationTest = CommandTest;

TEST_F(RegistrationTest, SendsTheDescriptionInKeyOrderAndStoresTheId) {
    // Starts with no device id, so a stored id after the call can only come from the registration
    // answer.
    const state::AuthState before = signed_in(std::nullopt);
    set_state(before);

    auto result = run(auth::cmd_register_device(state_));

    ASSERT_TRUE(result) << result.error().text();
    const auto sent = server_.requests_to("/devices/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The request is authorised with the signed-in access token as a bearer token.
    EXPECT_EQ(sent[0].bearer_token(), before.access_token);
    // Host names hold nothing that JSON would escape.
    const std::string host = device::host_name();
    // The body's keys come out in alphabetical order, unlike the field order of the stored
    // records.
    EXPECT_EQ(sent[0].body, R"({"agent_version":"0.1.0","device_name":")" + host +
                                R"('s Linux machine","fingerprint_hash":")" + device::fingerprint_hash() +
                                R"(","machine_name":")" + host + R"(","os_type":"linux","os_version":"unknown"})");

    // Only the device id changes; tokens, user and workspace stay as they were.
    state::AuthState expected = before;
    expected.device_id = *result;
    EXPECT_EQ(current(), expected);
    const auto profile = files().at("profile");
    ASSERT_TRUE(profile);
    // The profile file's last array element is the device id, so the new id must close the array.
    EXPECT_TRUE(profile->ends_with(",\"" + *result + "\"]")) << *profile;
}

TEST_F(RegistrationTest, ALaterRegistrationReplacesTheIdAndRewritesTheFiles) {
    set_state(signed_in("dev-0"));
    // The raw answer carries an extra since key, which is ignored. Its id replaces dev-0 even
    // though an id was already stored.
    server_.fail(Endpoint::exact("POST", "/devices/register"),
                 Failure::raw_body(R"({"data":{"status":"active","id":"dev-other","since":[1]}})"));

    auto result = run(auth::cmd_register_device(state_));

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "dev-other");
    EXPECT_EQ(current().device_id, "dev-other");
    EXPECT_TRUE(files().at("profile")->ends_with(R"(,"dev-other"])"));
}

TEST_F(RegistrationTest, ARejectedTokenIsRenewedAndTheRegistrationSentAgain) {
    const state::AuthState before = signed_in("dev-0");
    set_state(before);
    // The first attempt is rejected. The test expects a renewal and a second request, and the
    // renewed access token written to its file.
    server_.fail(Endpoint::exact("POST", "/devices/register"), Failure::unauthorized_until_refresh());

    auto result = run(auth::cmd_register_device(state_));

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(server_.requests_to("/devices/register").size(), 2u);
    const state::AuthState after = current();
    EXPECT_NE(after.access_token, before.access_token);
    EXPECT_EQ(after.device_id, *result);
    EXPECT_EQ(files().at("access_token"), after.access_token);
}

TEST_F(RegistrationTest, AFailedRegistrationAnswersItsTextAndKeepsTheDeviceId) {
    struct Case {
        const char* what;
        std::optional<Failure> answer;
        bool signed_in;
        const char* error;
        bool whole;  // else the error only begins with it
    };
    // A signed-out case keeps a device id, which shows that a refused command neither erases it
    // nor sends anything.
    const Case cases[] = {
        {"signed out", std::nullopt, false, "not signed in", true},
        {"no status", Failure::raw_body(R"({"data":{"id":"dev-9"}})"), true, "json error: missing field `status`",
         false},
        {"id not text", Failure::raw_body(R"({"data":{"id":7,"status":"active"}})"), true, "json error: invalid type",
         false},
        {"id twice", Failure::raw_body(R"({"data":{"id":"a","status":"active","id":"b"}})"), true,
         "json error: duplicate field `id`", false},
        {"server refusal", Failure::status(500, "boom"), true, "server error 500: boom", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Failures and recorded requests would otherwise carry over from the previous case.
        server_.reset_failures();
        server_.clear_requests();
        if (c.answer) server_.fail(Endpoint::exact("POST", "/devices/register"), *c.answer);
        state::AuthState before = signed_in("dev-0");
        if (!c.signed_in) before = state::AuthState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dev-0"};
        set_state(before);
        const auto files_before = files();

        auto result = run(auth::cmd_register_device(state_));

        ASSERT_FALSE(result);
        const std::string text = result.error().text();
        // JSON errors are matched only by their start; the other texts must match whole.
        if (c.whole)
            EXPECT_EQ(text, c.error);
        else
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        // A failure changes neither the in-memory state nor any token file.
        EXPECT_EQ(current(), before);
        EXPECT_EQ(files(), files_before);
        if (!c.signed_in) {
            EXPECT_TRUE(server_.requests().empty());
        }
    }
}

TEST_F(RegistrationTest, DataOfTheWrongKindNamesTheExpectedRecord) {
    set_state(signed_in("dev-0"));
    // data is a string instead of an object, so the error names the record type that was expected.
    server_.fail(Endpoint::exact("POST", "/devices/register"), Failure::raw_body(R"({"data":"dev-9"})"));

    auto result = run(auth::cmd_register_device(state_));

    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("expected struct DeviceRegistrationResponse"), std::string::npos)
        << result.error().text();
}

}  // namespace
