#include "screenshot/upload.hpp"

#include "api/client.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "api/transfer.hpp"
#include "screenshot/metadata.hpp"
#include "support/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

namespace screenshot {
namespace {

// The two parts in order: the metadata as a plain text field, then the image
// as a file. curl copies both contents into the form.
support::Status<std::string> build_form(api::Transfer& transfer, const std::string& metadata_json,
                                        const state::EncodedFrame& frame) {
    transfer.mime.reset(curl_mime_init(transfer.easy.get()));
    curl_mime* form = transfer.mime.get();
    if (!form) return support::err(std::string("cannot create the form: out of memory"));
    const auto fail = [](CURLcode rc) { return support::err(std::string(curl_easy_strerror(rc))); };

    curl_mimepart* metadata = curl_mime_addpart(form);
    if (!metadata) return fail(CURLE_OUT_OF_MEMORY);
    if (CURLcode rc = curl_mime_name(metadata, "metadata"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_data(metadata, metadata_json.data(), metadata_json.size()); rc != CURLE_OK)
        return fail(rc);

    curl_mimepart* file = curl_mime_addpart(form);
    if (!file) return fail(CURLE_OUT_OF_MEMORY);
    const std::string filename = frame.metadata.screenshot_id + ".webp";
    if (CURLcode rc = curl_mime_name(file, "file"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_filename(file, filename.c_str()); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_type(file, "image/webp"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_data(file, reinterpret_cast<const char*>(frame.webp.data()), frame.webp.size());
        rc != CURLE_OK)
        return fail(rc);
    return support::ok();
}

// Everything but the form: URL, token, time-out, curl's wait for
// "100 Continue" switched off, and the answer judged by its status alone, so
// that a body that never ends cannot hold the upload until the time-out.
support::Status<std::string> start_upload(api::Transfer& transfer, const std::string& url,
                                          const std::optional<std::string>& token) {
    if (auto started = api::start_transfer(transfer, url, token); !started)
        return support::err(std::move(started).error().description);
    transfer.status_only = true;
    if (!api::append_header(transfer.headers, "Expect:"))
        return support::err(std::string("cannot build the request headers: out of memory"));
    if (CURLcode rc = curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get()); rc != CURLE_OK)
        return support::err(api::describe(rc, transfer.error_detail));
    return support::ok();
}

}  // namespace

asio::awaitable<support::Status<std::string>> try_upload(state::AppState& state, const state::EncodedFrame& frame) {
    std::optional<std::string> token;
    {
        auto auth = co_await state.auth.lock();
        token = auth->access_token;
    }
    if (!token) co_return support::err(std::string("no auth token"));

    api::ApiClient client(state.api_url);
    std::string metadata_json;
    try {
        metadata_json = to_json_text(frame.metadata);
    } catch (const std::exception& e) {
        co_return support::err(fmt::format("metadata serialize failed: {}", e.what()));
    }

    api::Transfer transfer;
    if (auto started = start_upload(transfer, client.url("/screenshots/upload"), token); !started)
        co_return support::err(fmt::format("network: {}", started.error()));
    if (auto form = build_form(transfer, metadata_json, frame); !form)
        co_return support::err(fmt::format("mime: {}", form.error()));
    if (CURLcode rc = curl_easy_setopt(transfer.easy.get(), CURLOPT_MIMEPOST, transfer.mime.get()); rc != CURLE_OK)
        co_return support::err(fmt::format("network: {}", api::describe(rc, transfer.error_detail)));

    auto response = co_await client.http().perform(transfer);
    if (!response) co_return support::err(fmt::format("network: {}", response.error().description));
    const std::uint16_t status = response->status;
    if (status < 200 || status > 299) co_return support::err(fmt::format("server returned {}", api::status_text(status)));
    const auto& m = frame.metadata;
    LOG_INFO(support::log::kScreenshot, "screenshot uploaded: id={} bytes={} ({}x{})", m.screenshot_id,
             m.file_size_bytes, m.image_width, m.image_height);
    co_return support::ok();
}

}  // namespace screenshot
