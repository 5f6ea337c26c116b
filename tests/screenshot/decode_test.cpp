// Images that claim far more pixels than their files hold, or end before
// their last row: each is refused before the decoder takes the memory it
// claims. The inputs are made here, a few kilobytes each.
#include "screenshot/decode_image.hpp"
#include "tests/screenshot/child_memory.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// `rows` rows of zero pixels (filter byte included) compressed as one zlib
// stream, made row by row so that no more than one row is ever held.
Bytes zero_rows(std::size_t row_bytes, std::uint32_t rows) {
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes row(row_bytes + 1, 0);
    Bytes out, chunk(1 << 16);
    for (std::uint32_t y = 0; y <= rows; ++y) {
        const bool last = y == rows;
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), chunk.data(), z.next_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A PNG of zero pixels; `bits` 1 with gray (type 0) keeps a huge image's
// rows small, 8 with RGB (type 2) is what screenshots use.
Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t bits, std::uint8_t type, std::uint32_t rows,
          bool end) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {bits, type, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    const std::size_t channels = type == 2 ? 3 : 1;
    if (rows > 0) put_chunk(out, "IDAT", zero_rows((std::size_t(width) * channels * bits + 7) / 8, rows));
    if (end) put_chunk(out, "IEND", {});
    return out;
}

Bytes cut(Bytes bytes, std::size_t size) {
    EXPECT_LT(size, bytes.size());
    bytes.resize(size);
    return bytes;
}

// Cut off halfway through its image data, after all its tables.
Bytes cut_in_scan(const Bytes& jpeg) {
    for (std::size_t pos = 2; pos + 4 <= jpeg.size(); pos += 2 + (std::size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]))
        if (jpeg[pos + 1] == 0xda) return cut(jpeg, pos + (jpeg.size() - pos) / 2);
    ADD_FAILURE() << "no scan";
    return jpeg;
}

// A real file written by gdk-pixbuf: a gradient, so its data is not trivial.
Bytes saved(const char* format, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            p[0] = guchar(x * 7 + y), p[1] = guchar(y * 3), p[2] = guchar(x ^ y);
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr));
    Bytes out(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// The same JPEG with its frame header claiming another size.
Bytes jpeg_claiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t pos = 2; pos + 9 <= jpeg.size();) {
        const std::uint8_t marker = jpeg[pos + 1];
        if (marker == 0xc0 || marker == 0xc2) {
            jpeg[pos + 5] = std::uint8_t(height >> 8), jpeg[pos + 6] = std::uint8_t(height);
            jpeg[pos + 7] = std::uint8_t(width >> 8), jpeg[pos + 8] = std::uint8_t(width);
            return jpeg;
        }
        pos += 2 + (std::size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

std::string decode_outcome(const Bytes& bytes) {
    auto image = screenshot::decode_image(bytes);
    if (!image) return "refused: " + image.error();
    return "decoded " + std::to_string(image->width) + "x" + std::to_string(image->height) + " " +
           std::to_string(image->rgba.size());
}

TEST(DecodeImage, ImageBombsAreRefusedBeforeTheirMemoryIsTaken) {
    const std::string too_many = "refused: image of 16383x16383 pixels refused: at most 50000000 pixels";
    const std::string cut_short = "refused: the image file is cut short";
    const Bytes small_jpeg = saved("jpeg", 64, 48);
    const Bytes small_png = saved("png", 300, 200);
    const Bytes png8000 = png(8000, 6251, 8, 2, 64, false), png5000 = png(5000, 5000, 8, 2, 64, false);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string expected;
        std::uint64_t claimed_bytes;  // the RGBA size that the file declares
    };
    const Case cases[] = {
        {"a truncated PNG of 16383x16383", cut(png(16383, 16383, 8, 2, 64, false), 702), too_many,
         16383ull * 16383 * 4},
        {"a complete PNG of 16383x16383", png(16383, 16383, 1, 0, 16383, true), too_many, 16383ull * 16383 * 4},
        {"a truncated JPEG of 16383x16383", cut_in_scan(jpeg_claiming(small_jpeg, 16383, 16383)), too_many,
         16383ull * 16383 * 4},
        {"a truncated PNG of 8000x6251, each side allowed", cut(png8000, png8000.size() * 2 / 3),
         "refused: image of 8000x6251 pixels refused: at most 50000000 pixels", 8000ull * 6251 * 4},
        {"a truncated PNG of 5000x5000", cut(png5000, png5000.size() * 2 / 3), cut_short, 5000ull * 5000 * 4},
        {"a truncated JPEG of 5000x5000", cut_in_scan(jpeg_claiming(small_jpeg, 5000, 5000)), cut_short,
         5000ull * 5000 * 4},
        {"a small PNG cut in half", cut(small_png, small_png.size() / 2), cut_short, 300 * 200 * 4},
        {"a small JPEG cut in its data", cut_in_scan(small_jpeg), cut_short, 64 * 48 * 4},
        {"the small PNG whole", small_png, "decoded 300x200 240000", 300 * 200 * 4},
        {"the small JPEG whole", small_jpeg, "decoded 64x48 12288", 64 * 48 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.bytes.size(), 64u * 1024) << "the input itself stays small";
        const auto run = screenshot_test::run_in_child([&] { return decode_outcome(c.bytes); });
        ASSERT_TRUE(run.reported);
        EXPECT_EQ(run.text, c.expected);
        if (screenshot_test::kMemoryFiguresHold && c.claimed_bytes > 64ull << 20) {
            EXPECT_LT(run.peak_growth_kib, 32 * 1024) << "of " << (c.claimed_bytes >> 20) << " MiB claimed";
        }
    }
}

}  // namespace
