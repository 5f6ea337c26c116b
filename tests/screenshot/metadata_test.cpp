#include "screenshot/metadata.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using screenshot::ScreenshotMetadata;

TEST(ScreenshotMetadataJson, TwentyKeysInOrderWithAbsentValuesAsNull) {
    ScreenshotMetadata full;
    full.screenshot_id = "0b5e7a52-8d8e-4a8e-9d0a-3f1d2c4b5a69";
    full.user_id = "u-1";
    full.session_id = "s-1";
    full.project_id = "p-1";
    full.task_id = "t-1";
    full.device_id = "d-1";
    full.monitor_index = 2;
    full.monitor_count = 3;
    full.captured_at = "2026-12-16T11:00:00.123+00:00";
    full.timezone = "+05:30";
    full.active_app_name = "Firefox";
    full.active_window_title = "Docs \"quoted\"";
    full.is_idle = true;
    full.idle_duration_seconds = 61;
    full.image_width = 1920;
    full.image_height = 1080;
    full.file_size_bytes = 123456;
    full.file_checksum = std::string(64, 'a');
    EXPECT_EQ(screenshot::to_json_text(full),
              R"({"screenshot_id":"0b5e7a52-8d8e-4a8e-9d0a-3f1d2c4b5a69","user_id":"u-1","session_id":"s-1",)"
              R"("project_id":"p-1","task_id":"t-1","device_id":"d-1","monitor_index":2,"monitor_count":3,)"
              R"("captured_at":"2026-12-16T11:00:00.123+00:00","timezone":"+05:30","active_app_name":"Firefox",)"
              R"("active_window_title":"Docs \"quoted\"","is_idle":true,"idle_duration_seconds":61,)"
              R"("activity_percentage":null,"trigger_type":"random","image_width":1920,"image_height":1080,)"
              R"("file_size_bytes":123456,"file_checksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");

    ScreenshotMetadata sparse;
    sparse.screenshot_id = "id";
    EXPECT_EQ(screenshot::to_json_text(sparse),
              R"({"screenshot_id":"id","user_id":"","session_id":null,"project_id":null,"task_id":null,)"
              R"("device_id":null,"monitor_index":0,"monitor_count":1,"captured_at":"","timezone":null,)"
              R"("active_app_name":null,"active_window_title":null,"is_idle":false,"idle_duration_seconds":0,)"
              R"("activity_percentage":null,"trigger_type":"random","image_width":0,"image_height":0,)"
              R"("file_size_bytes":0,"file_checksum":""})");
}

TEST(ScreenshotMetadataJson, ATitleThatIsNotUtf8StillGivesAText) {
    ScreenshotMetadata m;
    m.active_window_title = std::string("caf\xe9", 4);  // Latin-1, as old X11 titles are
    const std::string text = screenshot::to_json_text(m);
    EXPECT_NE(text.find("\"active_window_title\":\"caf\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(ScreenshotChecksum, Sha256AsLowerCaseHex) {
    const std::string abc = "abc";
    EXPECT_EQ(screenshot::sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(screenshot::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ScreenshotTimezone, SecondsOnlyWhenTheOffsetHasThem) {
    struct Case {
        long long seconds;
        const char* text;
    };
    const Case cases[] = {{0, "+00:00"},       {3600, "+01:00"},       {-12600, "-03:30"}, {20700, "+05:45"},
                          {-36000, "-10:00"}, {1172, "+00:19:32"}, {-1, "-00:00:01"}, {50400, "+14:00"}};
    for (const Case& c : cases)
        EXPECT_EQ(screenshot::utc_offset_text(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(ScreenshotTimezone, LocalOffsetFollowsTheZoneInForce) {
    struct Case {
        const char* tz;  // POSIX zone strings: the offset's sign is inverted
        const char* text;
    };
    const Case cases[] = {{"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}, {"XYZ+3:15:20", "-03:15:20"}};
    for (const Case& c : cases) {
        testing_support::ScopedEnv tz("TZ", c.tz);
        tzset();
        EXPECT_EQ(screenshot::local_utc_offset(std::chrono::system_clock::now()), c.text) << c.tz;
    }
    tzset();
}

}  // namespace
