// Upload and retry queue against the loopback workspace server.
#include "screenshot/encode_webp.hpp"
#include "screenshot/metadata.hpp"
#include "screenshot/retry_queue.hpp"
#include "screenshot/upload.hpp"
#include "support/ids.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/state_fixture.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using screenshot::EncodedFrame;
using testing_support::Endpoint;
using testing_support::Failure;
using testing_support::parse_multipart;

const Endpoint kUpload = Endpoint::exact("POST", "/screenshots/upload");

EncodedFrame make_frame(std::string id = support::ids::new_uuid_v4()) {
    screenshot::CapturedFrame pixels;
    pixels.width = 4;
    pixels.height = 2;
    for (int i = 0; i < 8; ++i) pixels.rgba.insert(pixels.rgba.end(), {std::uint8_t(i * 30), 7, 200, 255});
    EncodedFrame frame;
    frame.webp = screenshot::encode_webp(std::move(pixels)).value();
    frame.metadata.screenshot_id = std::move(id);
    frame.metadata.user_id = "u-1";
    frame.metadata.image_width = 4;
    frame.metadata.image_height = 2;
    frame.metadata.file_size_bytes = frame.webp.size();
    frame.metadata.file_checksum = screenshot::sha256_hex(frame.webp);
    return frame;
}

std::string uploaded_id(const testing_support::RecordedRequest& request) {
    auto parts = parse_multipart(request);
    if (!parts || parts->empty()) return "?";
    return nlohmann::json::parse((*parts)[0].body, nullptr, false).value("screenshot_id", "?");
}

class ScreenshotUpload : public testing_support::StateTest {
protected:
    support::Status<std::string> upload(const EncodedFrame& frame) {
        return run([](state::AppState& s, const EncodedFrame& f) { return screenshot::try_upload(s, f); }(state_, frame));
    }
    std::vector<std::string> queued_ids() {
        return run([](state::AppState& s) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> ids;
            auto frames = co_await s.retry_queue->lock();
            for (const auto& f : *frames) ids.push_back(f.metadata.screenshot_id);
            co_return ids;
        }(state_));
    }
    void push(EncodedFrame frame) {
        run([](state::AppState& s, EncodedFrame f) { return screenshot::push_to_retry_queue(s.retry_queue, std::move(f)); }(
            state_, std::move(frame)));
    }
    std::uint64_t drain() {
        return run([](state::AppState& s) { return screenshot::drain_retry_queue(s); }(state_));
    }
    std::vector<std::string> upload_order() {
        std::vector<std::string> ids;
        for (const auto& r : server_.requests_to("/screenshots/upload")) ids.push_back(uploaded_id(r));
        return ids;
    }
};

TEST_F(ScreenshotUpload, SendsTheMetadataThenTheImageAsAMultipartForm) {
    const auto signed_in = sign_in();
    const EncodedFrame frame = make_frame();
    auto uploaded = upload(frame);
    ASSERT_TRUE(uploaded.ok()) << uploaded.error();

    auto requests = server_.requests_to("/screenshots/upload");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/screenshots/upload");
    EXPECT_EQ(requests[0].bearer_token(), signed_in.access_token);
    auto parts = parse_multipart(requests[0]);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "metadata");
    EXPECT_EQ((*parts)[0].filename, std::nullopt);
    EXPECT_EQ((*parts)[0].content_type, std::nullopt);
    EXPECT_EQ((*parts)[0].body, screenshot::to_json_text(frame.metadata));
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, frame.metadata.screenshot_id + ".webp");
    EXPECT_EQ((*parts)[1].content_type, "image/webp");
    EXPECT_EQ((*parts)[1].body, std::string(frame.webp.begin(), frame.webp.end()));
    EXPECT_NE(testing_support::captured_log().find("screenshot uploaded: id=" + frame.metadata.screenshot_id +
                                                   " bytes=" + std::to_string(frame.webp.size()) + " (4x2)"),
              std::string::npos);
}

TEST_F(ScreenshotUpload, TrailingSlashesOfTheBaseUrlAreDropped) {
    sign_in();
    state_.api_url = server_.base_url() + "///";
    ASSERT_TRUE(upload(make_frame()).ok());
    auto requests = server_.requests_to("/screenshots/upload");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/screenshots/upload");
}

TEST_F(ScreenshotUpload, WithoutAnAccessTokenNothingIsSent) {
    auto uploaded = upload(make_frame());
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.error(), "no auth token");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScreenshotUpload, FailuresCarryTheirTexts) {
    sign_in();
    struct Case {
        const char* what;
        Failure failure;
        const char* expected_prefix;
    };
    const Case cases[] = {
        {"503", Failure::status(503, "busy"), "server returned 503 Service Unavailable"},
        {"401", Failure::status(401), "server returned 401 Unauthorized"},
        {"unknown code", Failure::raw_body("", 599), "server returned 599 <unknown status code>"},
        {"dropped connection", Failure::drop_connection(), "network: "},
    };
    for (const Case& c : cases) {
        server_.reset_failures();
        server_.clear_requests();
        server_.fail(kUpload, c.failure);
        auto uploaded = upload(make_frame());
        ASSERT_FALSE(uploaded.ok()) << c.what;
        EXPECT_EQ(uploaded.error().rfind(c.expected_prefix, 0), 0u) << c.what << ": " << uploaded.error();
        // A 401 renews nothing and is not sent again.
        EXPECT_EQ(server_.requests().size(), 1u) << c.what;
    }
}

TEST_F(ScreenshotUpload, AnyTwoHundredCountsEvenWithAnErrorBody) {
    sign_in();
    server_.fail(kUpload, Failure::raw_body(R"({"success":false,"error":{"message":"rejected"}})", 202));
    EXPECT_TRUE(upload(make_frame()).ok());
}

// A broken proxy answers the upload and never ends the body. The upload is
// decided at its status and reads none of the body: a 2xx ships the frame
// once, with nothing left for the retry queue; an error status fails at once.
TEST_F(ScreenshotUpload, AnEndlessBodyIsNotReadAndTheStatusDecides) {
    // What the sockets may buffer before the client hangs up.
    constexpr std::uint64_t kBufferedSlack = 64 * 1024 * 1024;
    sign_in();
    struct Case {
        const char* id;
        Failure failure;
        bool shipped;
    };
    const Case cases[] = {
        {"endless-chunked", Failure::endless_chunked_body(200), true},
        {"endless-sized", Failure::endless_sized_body(201), true},
        {"endless-503", Failure::endless_chunked_body(503), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        server_.reset_failures();
        server_.clear_requests();
        server_.fail(kUpload, c.failure);
        push(make_frame(c.id));
        const std::uint64_t before = server_.endless_bytes_sent();

        EXPECT_EQ(drain(), c.shipped ? 1u : 0u);

        EXPECT_EQ(upload_order(), std::vector<std::string>{c.id});
        EXPECT_EQ(queued_ids(), c.shipped ? std::vector<std::string>{} : std::vector<std::string>{c.id});
        const auto log = testing_support::captured_log();
        if (c.shipped)
            EXPECT_NE(log.find(std::string("screenshot uploaded: id=") + c.id), std::string::npos);
        else
            EXPECT_NE(log.find(std::string("retry upload failed for ") + c.id +
                               ": server returned 503 Service Unavailable"),
                      std::string::npos);
        ASSERT_TRUE(server_.wait_for_endless_answers_to_end(60s)) << "the server streams on after the client went";
        EXPECT_LT(server_.endless_bytes_sent() - before, kBufferedSlack);
        // What is left in the queue must not meet the next case's answer.
        run([](state::AppState& s) -> asio::awaitable<void> {
            auto frames = co_await s.retry_queue->lock();
            frames->clear();
        }(state_));
    }
}

TEST_F(ScreenshotUpload, AnUnusableBaseUrlIsANetworkError) {
    sign_in();
    state_.api_url = "";
    auto uploaded = upload(make_frame());
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.error().rfind("network: ", 0), 0u) << uploaded.error();
}

TEST_F(ScreenshotUpload, AServerThatStallsPastThirtySecondsTimesOut) {
    sign_in();
    server_.fail(kUpload, Failure::delay(35s));
    const auto started = std::chrono::steady_clock::now();
    auto uploaded = upload(make_frame());
    ASSERT_FALSE(uploaded.ok());
    EXPECT_EQ(uploaded.error().rfind("network: ", 0), 0u) << uploaded.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 34s);
}

TEST_F(ScreenshotUpload, AFullQueueDropsItsOldestFrameWithAWarning) {
    for (int i = 0; i < 50; ++i) push(make_frame("full-" + std::to_string(i)));
    push(make_frame("full-new"));
    const auto ids = queued_ids();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "full-1");
    EXPECT_EQ(ids.back(), "full-new");
    EXPECT_NE(testing_support::captured_log().find("screenshot retry queue full (50). Dropped oldest id=full-0"),
              std::string::npos);
}

TEST_F(ScreenshotUpload, AFailedPassTriesNewestFirstAndPutsEverythingBackInOrder) {
    sign_in();
    server_.fail(kUpload, Failure::status(500));
    for (const char* id : {"pass-A", "pass-B", "pass-C"}) push(make_frame(id));
    // The capture loop pushes a frame while the pass runs.
    std::atomic<bool> pushed{false};
    server_.on_request([&](const testing_support::RecordedRequest&) {
        if (pushed.exchange(true)) return;
        asio::co_spawn(rt_.executor(), screenshot::push_to_retry_queue(state_.retry_queue, make_frame("pass-new")),
                       asio::use_future)
            .wait();
    });
    EXPECT_EQ(drain(), 0u);
    EXPECT_EQ(upload_order(), (std::vector<std::string>{"pass-C", "pass-B", "pass-A"}));
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{"pass-A", "pass-B", "pass-C", "pass-new"}));
    const auto log = testing_support::captured_log();
    for (const char* id : {"pass-A", "pass-B", "pass-C"})
        EXPECT_NE(log.find(std::string("retry upload failed for ") + id + ": server returned 500 Internal Server Error"),
                  std::string::npos)
            << id;
}

TEST_F(ScreenshotUpload, APassShipsWhatItCanAndKeepsTheRest) {
    sign_in();
    for (const char* id : {"mix-A", "mix-B", "mix-C"}) push(make_frame(id));
    server_.on_request([&](const testing_support::RecordedRequest& request) {
        if (uploaded_id(request) != "mix-B") server_.fail(kUpload, Failure::status(502).times(1));
    });
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{"mix-A", "mix-C"}));
}

TEST_F(ScreenshotUpload, FailedFramesThatNoLongerFitAreDroppedNewestFirst) {
    for (int i = 0; i < 10; ++i) push(make_frame("old-" + std::to_string(i)));
    sign_in();
    server_.fail(kUpload, Failure::status(500));
    std::atomic<bool> pushed{false};
    server_.on_request([&](const testing_support::RecordedRequest&) {
        if (pushed.exchange(true)) return;
        for (int i = 0; i < 45; ++i)
            asio::co_spawn(rt_.executor(),
                           screenshot::push_to_retry_queue(state_.retry_queue, make_frame("new-" + std::to_string(i))),
                           asio::use_future)
                .wait();
    });
    EXPECT_EQ(drain(), 0u);
    const auto ids = queued_ids();
    ASSERT_EQ(ids.size(), 50u);
    const std::vector<std::string> front(ids.begin(), ids.begin() + 6);
    EXPECT_EQ(front, (std::vector<std::string>{"old-0", "old-1", "old-2", "old-3", "old-4", "new-0"}));
    EXPECT_EQ(ids.back(), "new-44");
}

TEST_F(ScreenshotUpload, AnEmptyQueueMakesNoRequest) {
    sign_in();
    EXPECT_EQ(drain(), 0u);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
