/*
 * Tests lookup_page_file against tables of Brotli-compressed pages. PageTable compresses each
 * content, or stores raw bytes as given, and keeps them alive while its PageFiles holds spans into
 * them. The fixture fills one table with pages, folders, assets and several streams that fail to
 * decompress. The table-driven test checks, for each request path, which content and content type
 * come back, including the fallbacks to ".html", "/index.html" and the index. A second test covers
 * tables whose index is absent or broken; there, unknown paths find nothing.
 */
#include "framework/framework.hpp"
#include "tests/framework/brotli_compress.hpp"

#include <gtest/gtest.h>

#include <list>

namespace {

using framework::lookup_page_file;
using framework::PageFiles;
using framework_test::brotli_compress;

constexpr const char* kHtml = "text/html; charset=utf-8";

// Owns the compressed bytes that the PageFiles spans point into.
class PageTable {
public:
    PageTable& add(const std::string& path, std::string_view content) {
        return add_raw(path, brotli_compress(content));
    }
    PageTable& add_raw(const std::string& path, std::vector<std::uint8_t> bytes) {
        // std::list never moves its elements, so spans taken into earlier vectors stay valid as
        // more are added; a growing vector of vectors could reallocate and leave them dangling.
        const auto& stored = storage_.emplace_back(std::move(bytes));
        // Adding a path again repoints its span to the new bytes; the old bytes stay in storage_.
        files_[path] = std::span<const std::uint8_t>(stored);
        return *this;
    }
    const PageFiles& files() const { return files_; }

private:
    std::list<std::vector<std::uint8_t>> storage_;
    PageFiles files_;
};

std::string binary_content() {
    std::string bytes;
    // 512 bytes run through 0..255 twice, so every byte value appears, including NUL and bytes
    // that are not valid UTF-8.
    for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>(i % 256));
    return bytes;
}

// Larger than one decoder output chunk, and not very compressible.
std::string large_script() {
    std::string text = "// generated\n";
    std::uint32_t state = 12345;
    while (text.size() < 200'000) {
        // A fixed seed makes every call produce the same text, so the expected content built in
        // the test equals what the fixture stored.
        state = state * 1103515245u + 12345u;
        text += "var v" + std::to_string(state % 100000) + " = " + std::to_string(state) + ";\n";
    }
    return text;
}

std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes) {
    // Halving cuts the stream before it ends; the test expects such a file to count as missing.
    bytes.resize(bytes.size() / 2);
    return bytes;
}

std::vector<std::uint8_t> with_trailing_garbage(std::vector<std::uint8_t> bytes) {
    // Two extra bytes after a complete stream; the test expects these to make the file count as
    // missing as well.
    bytes.push_back(0x42);
    bytes.push_back(0x42);
    return bytes;
}

class LookupPageFile : public ::testing::Test {
protected:
    LookupPageFile() {
        // Both "/both" and "/both.html" exist so the test can show that the exact key wins.
        // "/broken.html" fails to decode while "/broken/index.html" decodes, which shows the
        // lookup moves past a broken candidate.
        table.add("/index.html", "<p>index ü</p>")
            .add("/about.html", "about")
            .add("/docs/index.html", "docs")
            .add("/both", "exact both")
            .add("/both.html", "html both")
            .add("/assets/app-1a2b.js", "console.log('é');")
            .add("/assets/app-1a2b.css", "body{}")
            .add("/logo.png", binary_content())
            .add("/big.js", large_script())
            .add_raw("/corrupt.js", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11})
            .add_raw("/empty-input.js", {})
            .add_raw("/truncated.js", truncated(brotli_compress(large_script())))
            .add_raw("/trailing.js", with_trailing_garbage(brotli_compress("x")))
            .add_raw("/broken.html", {0x01, 0x02, 0x03})
            .add("/broken/index.html", "broken folder");
    }
    PageTable table;
};

TEST_F(LookupPageFile, ServesTheRightFileWithItsContentType) {
    struct Case {
        std::string path;
        std::string content;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"", "<p>index ü</p>", kHtml},
        {"/", "<p>index ü</p>", kHtml},
        {"/index.html", "<p>index ü</p>", kHtml},
        {"/about.html", "about", kHtml},
        {"/about", "about", kHtml},                                // + ".html"
        {"/docs", "docs", kHtml},                                  // + "/index.html"
        {"/docs/", "docs", kHtml},                                 // folder with its slash
        {"/both", "exact both", "application/octet-stream"},       // the exact key wins
        {"/nowhere", "<p>index ü</p>", kHtml},                     // unknown: the index
        {"/assets/missing.js", "<p>index ü</p>", kHtml},
        {"/assets/app-1a2b.js", "console.log('é');", "text/javascript; charset=utf-8"},
        {"/assets/app-1a2b.css", "body{}", "text/css; charset=utf-8"},
        {"/logo.png", binary_content(), "application/octet-stream"},
        {"/big.js", large_script(), "text/javascript; charset=utf-8"},
        // Files that do not decompress count as missing.
        {"/corrupt.js", "<p>index ü</p>", kHtml},
        {"/empty-input.js", "<p>index ü</p>", kHtml},
        {"/truncated.js", "<p>index ü</p>", kHtml},
        {"/trailing.js", "<p>index ü</p>", kHtml},
        {"/broken", "broken folder", kHtml},  // the broken "/broken.html" is skipped
        // Dot segments are not resolved: a path is only ever a key of the table.
        {"/docs/../about.html", "<p>index ü</p>", kHtml},
        {"/docs/../about", "<p>index ü</p>", kHtml},
        {"/./about.html", "<p>index ü</p>", kHtml},
        {"/assets/../docs/", "<p>index ü</p>", kHtml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path: \"" + c.path + "\"");
        auto file = lookup_page_file(table.files(), c.path);
        // Every path here yields a file, because the table's index decodes and serves as the
        // fallback for unknown keys.
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->bytes, c.content);
        EXPECT_EQ(file->content_type, c.type);
    }
}

TEST(LookupPageFileWithoutIndex, FindsNothingWhenTheIndexIsMissingOrBroken) {
    PageTable empty;
    // An empty table gives no result, not even for "/".
    EXPECT_FALSE(lookup_page_file(empty.files(), "/").has_value());

    PageTable broken_index;
    // The index does not decode, so there is no fallback. An exact key that decodes, "/app.js",
    // still resolves.
    broken_index.add_raw("/index.html", {0xff, 0xff, 0xff}).add("/app.js", "js");
    EXPECT_FALSE(lookup_page_file(broken_index.files(), "/").has_value());
    EXPECT_FALSE(lookup_page_file(broken_index.files(), "/other").has_value());
    EXPECT_EQ(lookup_page_file(broken_index.files(), "/app.js")->bytes, "js");
}

}  // namespace
