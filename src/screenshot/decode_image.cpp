#include "screenshot/decode_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

namespace screenshot {
namespace {

struct Header {
    const char* loader;  // gdk-pixbuf's module name
    std::uint32_t width, height;
    // The file runs on to the image's end marker; gdk-pixbuf takes a file
    // cut off before it as decoded, with the missing rows grey.
    bool complete;
};

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }

// Whether the chunks, each whole, lead to IEND.
bool png_complete(std::span<const std::uint8_t> b) {
    for (std::size_t pos = 8; pos + 12 <= b.size(); pos += 12 + std::size_t(be32(b.data() + pos)))
        if (std::memcmp(b.data() + pos + 4, "IEND", 4) == 0) return true;
    return false;
}

std::optional<Header> png_header(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 24 || std::memcmp(b.data(), kSignature, 8) != 0 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    return Header{"png", be32(b.data() + 16), be32(b.data() + 20), png_complete(b)};
}

// Whether an end-of-image marker follows the first scan's header. Inside the
// entropy-coded data every 0xff byte is followed by 0 or a restart marker,
// so the pair 0xff 0xd9 there is the end.
bool jpeg_complete(std::span<const std::uint8_t> b, std::size_t pos) {
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xff) return false;
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xff) {
            ++pos;
            continue;
        }
        if (marker == 0xd9) return true;
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        const std::size_t length = be16(b.data() + pos + 2);
        if (length < 2) return false;
        pos += 2 + length;
        if (marker != 0xda) continue;
        for (; pos + 2 <= b.size(); ++pos)
            if (b[pos] == 0xff && b[pos + 1] == 0xd9) return true;
        return false;
    }
    return false;
}

// The frame header (SOFn) that gives a JPEG's size, found by walking the
// marker segments from the start.
std::optional<Header> jpeg_header(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xff) return std::nullopt;
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xff) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        const std::size_t length = be16(b.data() + pos + 2);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (pos + 9 > b.size()) return std::nullopt;
            return Header{"jpeg", be16(b.data() + pos + 7), be16(b.data() + pos + 5), jpeg_complete(b, pos)};
        }
        if (marker == 0xda || marker == 0xd9) return std::nullopt;  // image data before any frame header
        pos += 2 + length;
    }
    return std::nullopt;
}

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// Why an image of this size is not decoded; none when it may be.
std::optional<std::string> size_refused(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return fmt::format("image of {}x{} pixels refused: at most {} pixels a side", width, height, kMaxImageSide);
    if (width * height > kMaxImagePixels)
        return fmt::format("image of {}x{} pixels refused: at most {} pixels", width, height, kMaxImagePixels);
    return std::nullopt;
}

struct SizeCheck {
    bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
    if (width <= 0 || height <= 0 || size_refused(std::uint64_t(width), std::uint64_t(height)))
        static_cast<SizeCheck*>(data)->too_large = true;
}

std::string take_message(GError*& error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

}  // namespace

support::Result<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return support::err(std::string("the file is empty"));
    auto header = png_header(bytes);
    if (!header) header = jpeg_header(bytes);
    if (!header) return support::err(std::string("unrecognised image format (PNG or JPEG expected)"));
    if (auto refused = size_refused(header->width, header->height)) return support::err(std::move(*refused));
    if (!header->complete) return support::err(std::string("the image file is cut short"));

    GError* error = nullptr;
    // The module is the one the signature named, so no other decoder ever
    // sees these bytes.
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(header->loader, &error));
    if (!loader) return support::err(take_message(error, "no decoder for this format"));
    SizeCheck size;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &size);
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    std::string write_error = written ? std::string() : take_message(error, "cannot decode the image");
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
    if (!written) return support::err(std::move(write_error));
    if (!closed) return support::err(take_message(error, "cannot decode the image"));
    if (size.too_large) return support::err(std::string("the decoder reported a size beyond the limit"));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!pixbuf) return support::err(std::string("the image holds no picture"));

    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (std::uint32_t(width) != header->width || std::uint32_t(height) != header->height ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4))
        return support::err(std::string("the decoded image does not match its header"));
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    DecodedImage out;
    out.width = header->width;
    out.height = header->height;
    out.rgba.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guchar* row = src + std::size_t(y) * stride;
        std::uint8_t* dst = out.rgba.data() + std::size_t(y) * width * 4;
        for (int x = 0; x < width; ++x, row += channels, dst += 4) {
            dst[0] = row[0];
            dst[1] = row[1];
            dst[2] = row[2];
            dst[3] = channels == 4 ? row[3] : 255;
        }
    }
    return out;
}

}  // namespace screenshot
