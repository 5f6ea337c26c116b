#include "screenshot/upload.hpp"

#include "api/client.hpp"
#include "api/error.hpp"
#include "api/http.hpp"
#include "screenshot/metadata.hpp"
#include "support/log.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace screenshot {
namespace {

using Form = std::shared_ptr<curl_mime>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The two parts in order: the metadata as a plain text field, then the image
// as a file. curl copies both contents into the form.
support::Result<Form, std::string> build_form(CURL* easy, const std::string& metadata_json,
                                              const state::EncodedFrame& frame) {
    Form form(curl_mime_init(easy), MimeDeleter{});
    if (!form) return support::err(std::string("cannot create the form: out of memory"));
    const auto fail = [](CURLcode rc) { return support::err(std::string(curl_easy_strerror(rc))); };

    curl_mimepart* metadata = curl_mime_addpart(form.get());
    if (!metadata) return fail(CURLE_OUT_OF_MEMORY);
    if (CURLcode rc = curl_mime_name(metadata, "metadata"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_data(metadata, metadata_json.data(), metadata_json.size()); rc != CURLE_OK)
        return fail(rc);

    curl_mimepart* file = curl_mime_addpart(form.get());
    if (!file) return fail(CURLE_OUT_OF_MEMORY);
    const std::string filename = frame.metadata.screenshot_id + ".webp";
    if (CURLcode rc = curl_mime_name(file, "file"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_filename(file, filename.c_str()); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_type(file, "image/webp"); rc != CURLE_OK) return fail(rc);
    if (CURLcode rc = curl_mime_data(file, reinterpret_cast<const char*>(frame.webp.data()), frame.webp.size());
        rc != CURLE_OK)
        return fail(rc);
    return form;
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

    // A fault while building the form is the form's, not the network's.
    auto form_error = std::make_shared<std::optional<std::string>>();
    api::HttpRequest request;
    request.method = api::Method::Post;
    request.url = client.url("/screenshots/upload");
    request.bearer_token = std::move(token);
    request.attach_body = [&metadata_json, &frame,
                           form_error](void* easy) -> support::Result<std::shared_ptr<void>, api::HttpError> {
        auto form = build_form(static_cast<CURL*>(easy), metadata_json, frame);
        if (!form) {
            *form_error = form.error();
            return support::err(api::HttpError{std::move(form).error()});
        }
        if (CURLcode rc = curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_MIMEPOST, form->get()); rc != CURLE_OK)
            return support::err(api::HttpError{curl_easy_strerror(rc)});
        return std::shared_ptr<void>(std::move(*form));
    };

    auto response = co_await client.http().send(std::move(request));
    if (!response) {
        if (*form_error) co_return support::err(fmt::format("mime: {}", **form_error));
        co_return support::err(fmt::format("network: {}", response.error().description));
    }
    const std::uint16_t status = response->status;
    if (status < 200 || status > 299) co_return support::err(fmt::format("server returned {}", api::status_text(status)));
    const auto& m = frame.metadata;
    LOG_INFO(support::log::kScreenshot, "screenshot uploaded: id={} bytes={} ({}x{})", m.screenshot_id,
             m.file_size_bytes, m.image_width, m.image_height);
    co_return support::ok();
}

}  // namespace screenshot
