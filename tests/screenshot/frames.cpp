/*
 * Finds the folder of shared benchmark desktop frames and converts between PNG files and
 * screenshot::CapturedFrame, whose pixels are packed 8-bit RGBA rows with no padding. The folder
 * lookup takes a benchmark's first argument, then the PELVANE_BENCH_FRAMES variable, then the
 * directory compiled in as QUORVEL_BENCH_FRAMES. Loading repacks gdk-pixbuf's possibly padded rows
 * into that layout, and saving wraps the frame's own buffer in a pixbuf so that gdk-pixbuf can
 * encode it.
 */
#include "tests/screenshot/frames.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace screenshot_test {

std::optional<std::filesystem::path> bench_frames_dir() {
    // An empty variable counts as unset and falls through. A non-empty value is returned without
    // checking that the folder exists.
    if (const char* env = std::getenv("PELVANE_BENCH_FRAMES"); env && *env) return std::filesystem::path(env);
#ifdef QUORVEL_BENCH_FRAMES
    // The compiled-in folder is used only when it is a directory at run time, so a build whose
    // frames folder was removed gets none.
    if (std::filesystem::is_directory(QUORVEL_BENCH_FRAMES)) return std::filesystem::path(QUORVEL_BENCH_FRAMES);
#endif
    return std::nullopt;
}

std::optional<std::filesystem::path> bench_frames_dir(int argc, char** argv) {
    // Any argument counts, and it is returned without checking that it names a folder.
    if (argc > 1) return std::filesystem::path(argv[1]);
    auto dir = bench_frames_dir();
    if (!dir) std::fprintf(stderr, "no frames folder: pass it or set PELVANE_BENCH_FRAMES\n");
    return dir;
}

std::optional<screenshot::CapturedFrame> load_png_as_frame(const std::filesystem::path& path) {
    GError* error = nullptr;
    // On failure the error is dropped and the caller only sees nullopt.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    // The rowstride may exceed width*channels because of row padding, so source offsets use stride
    // while destination rows are exactly width*4. For width 3, RGB and stride 12, pixel (1,2) is
    // read at 2*12+1*3=27 and written at (2*3+1)*4=28.
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    screenshot::CapturedFrame frame;
    frame.width = std::uint32_t(width);
    frame.height = std::uint32_t(height);
    frame.rgba.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = src + std::size_t(y) * stride + std::size_t(x) * channels;
            std::uint8_t* q = frame.rgba.data() + (std::size_t(y) * width + x) * 4;
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
            // Three-channel images are made opaque; a fourth channel is copied as alpha.
            q[3] = channels == 4 ? p[3] : 255;
        }
    }
    g_object_unref(pixbuf);
    return frame;
}

bool save_png(const screenshot::CapturedFrame& frame, const std::filesystem::path& path) {
    // The packed RGBA layout matches has_alpha TRUE, 8 bits per sample and a rowstride of width*4.
    // With no destroy function the pixbuf borrows the buffer, and it is released before `frame`
    // can go out of scope.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(frame.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(frame.width),
                                                 int(frame.height), int(frame.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    // Any error text is discarded; success is only reported through the return value.
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_clear_error(&error);
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace screenshot_test
