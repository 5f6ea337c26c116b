/*
 * Serves embedded page files. A request path becomes a list of candidate keys; the first key
 * present in the map is Brotli-decompressed whole, and its content type comes from the key's
 * extension. A candidate whose data fails to decode is skipped like a missing one, so the lookup
 * falls through to the next candidate, ending at index.html.
 */
#include "framework/framework.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace framework {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// The whole stream must decode and nothing may follow it: anything else is
// a damaged file, and a damaged file is not served.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
    // Default allocators; if no decoder can be created, the file is treated as absent.
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    std::string out;
    // Output drains through a fixed 16 KiB buffer that is appended to out after every call, so a
    // file of any size decodes without its size being known beforehand.
    std::array<std::uint8_t, 16384> chunk{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is checked, so the bytes written by the final, successful
        // call are kept.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Success with input still left means bytes follow the end of the stream.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    // Any other extension is served as raw bytes with no type the page could interpret.
    return "application/octet-stream";
}

std::optional<PageFile> serve(const PageFiles& files, const std::string& key) {
    auto found = files.find(key);
    if (found == files.end()) return std::nullopt;
    auto bytes = decompress(found->second);
    if (!bytes) return std::nullopt;
    return PageFile{std::move(*bytes), content_type_for(key)};
}

}  // namespace

std::optional<PageFile> lookup_page_file(const PageFiles& files, std::string_view path) {
    const std::string index = "/index.html";
    // The root is served as index.html directly, without the other candidates.
    if (path.empty() || path == "/") return serve(files, index);

    std::string exact(path);
    // "/docs/" names the same folder as "/docs".
    std::string folder = exact.back() == '/' ? exact.substr(0, exact.size() - 1) : exact;
    // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html"; for "/docs/" they are "/docs/", "/docs/.html", "/docs/index.html", then
    // "/index.html". Because of the last key, nullopt comes only when index.html itself is missing
    // or damaged.
    for (const std::string& key : {exact, exact + ".html", folder + "/index.html", index}) {
        if (auto file = serve(files, key)) return file;
    }
    return std::nullopt;
}

}  // namespace framework
