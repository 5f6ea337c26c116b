/*
 * Paints a synthetic desktop screenshot from a seed: a wallpaper, three to six overlapping windows
 * each showing one of five kinds of content, and a taskbar, returned as opaque RGBA. Every random
 * choice comes from one Rng passed through all drawing functions in a fixed order. The same size
 * and seed therefore give the same pixels, and any added or removed draw shifts everything drawn
 * after it. Canvas keeps RGB pixels, and its drawing methods clip to its bounds. Font turns random
 * strokes into 72 coverage masks that text_rows and the window painters blend onto the canvas.
 * Heights of 2000 or more double every size.
 */
#include "tests/screenshot/generated_desktop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace screenshot_test {
namespace {

// splitmix64, and our own draws from it: the standard distributions differ
// between library versions, and a frame must not.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    // Each call advances the state by a fixed increment and returns the mixed state, so the
    // sequence depends only on the seed.
    std::uint64_t next() { return mix(state_ += 0x9e3779b97f4a7c15ull); }
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Requires hi >= lo. For example, range(-2, 2) takes next() % 5, which is 0..4, and shifts it
    // to -2..2.
    int range(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }  // both included
    // The top 53 bits scaled by 2^-53 give a double in [0, 1) with every value exactly
    // representable.
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

private:
    std::uint64_t state_;
};

struct Rgb {
    std::uint8_t r, g, b;
};

std::uint8_t lerp8(std::uint8_t a, std::uint8_t b, double t) { return std::uint8_t(std::lround(a + (b - a) * t)); }
Rgb mix(Rgb a, Rgb b, double t) { return {lerp8(a.r, b.r, t), lerp8(a.g, b.g, t), lerp8(a.b, b.b, t)}; }
Rgb random_colour(Rng& rng, int lo, int hi) {
    return {std::uint8_t(rng.range(lo, hi)), std::uint8_t(rng.range(lo, hi)), std::uint8_t(rng.range(lo, hi))};
}

struct Rect {
    int x, y, w, h;
    int right() const { return x + w; }
    int bottom() const { return y + h; }
    // Each side moves in by d. The size is clamped at zero, so a rect smaller than 2d becomes
    // empty rather than negative.
    Rect inset(int d) const { return {x + d, y + d, std::max(0, w - 2 * d), std::max(0, h - 2 * d)}; }
};

class Canvas {
public:
    // The pixels start value-initialised, which is black.
    Canvas(int width, int height) : width_(width), height_(height), pixels_(std::size_t(width) * height) {}
    int width() const { return width_; }
    int height() const { return height_; }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
    // Unchecked. Only callers that already keep x and y inside the canvas use it directly.
    Rgb& at(int x, int y) { return pixels_[std::size_t(y) * width_ + x]; }
    void blend(int x, int y, Rgb c, double alpha) {
        if (inside(x, y)) at(x, y) = mix(at(x, y), c, alpha);
    }
    void fill(Rect r, Rgb c) { vgradient(r, c, c); }
    // Only the visible rows are painted, but t is measured over the whole rect, so a rect cut off
    // by the edge keeps its colours. With h=5 the rows get t = 0, 0.25, 0.5, 0.75, 1; with h=1 the
    // row gets `top`.
    void vgradient(Rect r, Rgb top, Rgb bottom) {
        for (int y = std::max(0, r.y); y < std::min(height_, r.bottom()); ++y) {
            const Rgb c = mix(top, bottom, r.h > 1 ? double(y - r.y) / (r.h - 1) : 0.0);
            for (int x = std::max(0, r.x); x < std::min(width_, r.right()); ++x) at(x, y) = c;
        }
    }
    // A one-pixel outline built from four fills, so each edge is clipped like any fill.
    void frame_lines(Rect r, Rgb c) {
        fill({r.x, r.y, r.w, 1}, c);
        fill({r.x, r.bottom() - 1, r.w, 1}, c);
        fill({r.x, r.y, 1, r.h}, c);
        fill({r.right() - 1, r.y, 1, r.h}, c);
    }
    // Anti-aliased. Coverage is radius + 0.5 minus the distance from a pixel's centre, clamped to
    // 0..1, over the bounding box plus one pixel. With radius 6.5, a centre 6.5 away gets half
    // coverage and one 7 away gets none.
    void disc(double cx, double cy, double radius, Rgb c) {
        for (int y = int(cy - radius) - 1; y <= int(cy + radius) + 1; ++y)
            for (int x = int(cx - radius) - 1; x <= int(cx + radius) + 1; ++x) {
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                blend(x, y, c, std::clamp(radius + 0.5 - d, 0.0, 1.0));
            }
    }
    // Every pixel gets alpha 255.
    screenshot::CapturedFrame frame() const {
        screenshot::CapturedFrame out;
        out.width = std::uint32_t(width_);
        out.height = std::uint32_t(height_);
        out.rgba.reserve(pixels_.size() * 4);
        for (const Rgb& p : pixels_) out.rgba.insert(out.rgba.end(), {p.r, p.g, p.b, 255});
        return out;
    }

private:
    int width_, height_;
    std::vector<Rgb> pixels_;
};

// Smooth value noise of several octaves, 0..1, from a hash of the lattice.
double fractal_noise(std::uint64_t seed, double x, double y, double cell, int octaves) {
    // Each octave halves the cell and the amplitude. Dividing by the summed amplitudes keeps the
    // result in [0, 1); for two octaves the weights are 1 + 0.5 = 1.5.
    double sum = 0, weight = 0, amplitude = 1;
    for (int o = 0; o < octaves; ++o, cell /= 2, amplitude /= 2) {
        const double fx = x / cell, fy = y / cell;
        const auto ix = std::int64_t(std::floor(fx)), iy = std::int64_t(std::floor(fy));
        // A corner's value hashes its integer coordinates together with the octave and the seed
        // into [0, 1). Neighbouring cells therefore share corners, and octaves differ.
        auto lattice = [&](std::int64_t i, std::int64_t j) {
            return double(Rng::mix(seed ^ Rng::mix(std::uint64_t(i) * 0x632be59bd9b4e019ull ^
                                                    std::uint64_t(j) * 0x8cb92ba72f3d8dd7ull ^ std::uint64_t(o))) >>
                          11) *
                   0x1.0p-53;
        };
        // Smoothstep makes the blend between corners ease in and out, so cell borders show no
        // creases.
        auto smooth = [](double t) { return t * t * (3 - 2 * t); };
        const double tx = smooth(fx - double(ix)), ty = smooth(fy - double(iy));
        const double top = lattice(ix, iy) + (lattice(ix + 1, iy) - lattice(ix, iy)) * tx;
        const double bottom = lattice(ix, iy + 1) + (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1)) * tx;
        sum += amplitude * (top + (bottom - top) * ty);
        weight += amplitude;
    }
    return sum / weight;
}

// A photograph's look: smooth fractal shapes in a few related colours, with
// sensor grain on every pixel.
void photo(Canvas& canvas, Rng& rng, Rect r, int scale) {
    // The noise seed is drawn once. Grain then draws three more values for each visible pixel, so
    // the rng use grows with the clipped area.
    const std::uint64_t seed = rng.next();
    const Rgb dark = random_colour(rng, 0, 110), light = random_colour(rng, 120, 255);
    const double cell = 160.0 * scale;
    for (int y = std::max(0, r.y); y < std::min(canvas.height(), r.bottom()); ++y)
        for (int x = std::max(0, r.x); x < std::min(canvas.width(), r.right()); ++x) {
            // Spreads the noise away from 0.5 by 2.2 and clamps it: 0.7 becomes 0.94 and 0.8
            // becomes 1. This gives large flat dark and light areas.
            const double l = std::clamp((fractal_noise(seed, x, y, cell, 6) - 0.5) * 2.2 + 0.5, 0.0, 1.0);
            // Coarser two-octave noise in -0.5..0.5. It pushes red and blue in opposite directions
            // by up to 35.
            const double tint = fractal_noise(seed + 1, x, y, cell * 2, 2) - 0.5;
            Rgb c = mix(dark, light, l);
            auto grain = [&](std::uint8_t v, double shift) {
                return std::uint8_t(std::clamp(v + shift + rng.range(-2, 2), 0.0, 255.0));
            };
            // A braced list evaluates its elements left to right, so the three grain draws always
            // happen in the same order.
            canvas.at(x, y) = {grain(c.r, tint * 70), grain(c.g, 0), grain(c.b, -tint * 70)};
        }
}

// Glyphs of 2 to 4 anti-aliased strokes on a letter's grid: x-height,
// ascender and descender letters, cells of one width (monospace) or their own.
class Font {
public:
    Font(Rng& rng, int height, double stroke, bool monospace) : height_(height) {
        for (auto& g : glyphs_) {
            // A monospace font of height 14 gets an advance of lround(8.4) = 8. Proportional
            // glyphs of height 15 get an advance between 4 and 10.
            const int advance = monospace ? int(std::lround(height * 0.6)) : rng.range(height * 3 / 10, height * 7 / 10);
            const double left = 1.0, right = std::max(2.0, advance - 1.5);
            // The kind picks the vertical band the strokes stay in. The x-height band runs from
            // 0.42 to 0.76 of the height, ascenders start at 0.18, and descenders reach 0.92.
            const int kind = rng.range(0, 9);  // 0..5 x-height, 6..8 ascender, 9 descender
            const double top = height * (kind >= 6 && kind <= 8 ? 0.18 : 0.42);
            const double bottom = height * (kind == 9 ? 0.92 : 0.76);
            struct Point {
                double x, y;
            };
            auto point = [&] {
                // Stroke ends fall on a grid of three columns and four rows inside that band,
                // which gives letter-like shapes.
                return Point{left + (right - left) * rng.range(0, 2) / 2.0, top + (bottom - top) * rng.range(0, 3) / 3.0};
            };
            std::vector<std::pair<Point, Point>> strokes;
            for (int s = rng.range(2, 4); s > 0; --s) strokes.push_back({point(), point()});
            g.advance = advance;
            g.coverage.assign(std::size_t(advance) * height, 0);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < advance; ++x) {
                    double d = 1e9;
                    for (const auto& [a, b] : strokes) {
                        // The pixel centre is projected onto the stroke with t clamped to the
                        // segment. A stroke whose ends coincide measures the distance to that
                        // single point.
                        const double dx = b.x - a.x, dy = b.y - a.y, px = x + 0.5 - a.x, py = y + 0.5 - a.y;
                        const double len2 = dx * dx + dy * dy;
                        const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
                        d = std::min(d, std::hypot(px - t * dx, py - t * dy));
                    }
                    // Coverage is full within stroke/2 of the nearest stroke and fades over one
                    // pixel. With stroke 1.1 and d = 0.3, 0.55 + 0.5 - 0.3 = 0.75 gives 191.
                    g.coverage[std::size_t(y) * advance + x] = lerp8(0, 255, std::clamp(stroke / 2 + 0.5 - d, 0.0, 1.0));
                }
        }
        // In a monospace font every advance is equal, so the first glyph's advance serves as the
        // space.
        space_ = monospace ? glyphs_[0].advance : height / 3;
    }
    int height() const { return height_; }
    int space() const { return space_; }
    // One glyph at (x, y), its cell's top left; returns the advance.
    int draw(Canvas& canvas, int index, int x, int y, Rgb ink, Rect clip) const {
        // Any index wraps modulo the 72 glyphs.
        const Glyph& g = glyphs_[std::size_t(index) % glyphs_.size()];
        for (int gy = 0; gy < height_; ++gy)
            for (int gx = 0; gx < g.advance; ++gx) {
                const int px = x + gx, py = y + gy;
                const std::uint8_t a = g.coverage[std::size_t(gy) * g.advance + gx];
                // Empty coverage is skipped. A pixel must lie in `clip`, and blend also keeps it
                // inside the canvas.
                if (a && px >= clip.x && px < clip.right() && py >= clip.y && py < clip.bottom())
                    canvas.blend(px, py, ink, a / 255.0);
            }
        return g.advance;
    }
    // A word of `letters` random glyphs; returns the x after it.
    int word(Canvas& canvas, Rng& rng, int letters, int x, int y, Rgb ink, Rect clip) const {
        for (int i = 0; i < letters; ++i) x += draw(canvas, rng.range(0, int(glyphs_.size()) - 1), x, y, ink, clip);
        return x;
    }

private:
    struct Glyph {
        int advance = 0;
        std::vector<std::uint8_t> coverage;
    };
    int height_;
    int space_ = 0;
    std::array<Glyph, 72> glyphs_;
};

struct Fonts {
    Font mono, text, heading;
};

// Rows of words in `area`: `ink` mostly, a word in one of `accents` now and
// then (syntax colours, links, ls colours).
void text_rows(Canvas& canvas, Rng& rng, const Font& font, Rect area, int line_height, Rgb ink,
               const std::vector<Rgb>& accents, double accent_share, bool indented) {
    // A row is drawn only when a whole glyph height fits, and one row in ten is left blank. Only a
    // word's start is checked against `end`, so the last word may run past it and is clipped by
    // `area`.
    for (int y = area.y; y + font.height() <= area.bottom(); y += line_height) {
        if (rng.chance(0.1)) continue;
        int x = area.x + (indented ? rng.range(0, 3) * 4 * font.space() : 0);
        // Three rows in ten end at a random fraction of the width. The others end between 75% and
        // 100% of it.
        const int end = area.x + int(area.w * (rng.chance(0.3) ? rng.unit() : 0.75 + 0.25 * rng.unit()));
        while (x < end) {
            // With no accents, every word is in `ink`.
            const Rgb c = !accents.empty() && rng.chance(accent_share) ? accents[rng.next() % accents.size()] : ink;
            x = font.word(canvas, rng, rng.range(1, 9), x, y, c, area) + font.space();
        }
    }
}

void terminal(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect body, int scale) {
    canvas.fill(body, random_colour(rng, 0, 40));
    // The thumb of the scrollbar starts somewhere in its upper half and is a third as tall. The
    // text area ends 20*scale short of the right edge, which keeps text off the bar.
    const Rect scrollbar{body.right() - 12 * scale, body.y, 12 * scale, body.h};
    canvas.fill(scrollbar, {60, 60, 60});
    canvas.fill({scrollbar.x + 2 * scale, body.y + rng.range(0, body.h / 2), 8 * scale, body.h / 3}, {130, 130, 130});
    text_rows(canvas, rng, fonts.mono, {body.x + 4 * scale, body.y + 2 * scale, body.w - 20 * scale, body.h},
              fonts.mono.height() + 2 * scale, {205, 205, 205},
              {{80, 220, 80}, {90, 140, 255}, {240, 220, 80}, {230, 80, 80}, {80, 220, 220}}, 0.15, false);
}

void editor(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect body, int scale) {
    const bool dark = rng.chance(0.6);
    const Rgb bg = dark ? Rgb{40, 42, 54} : Rgb{250, 250, 245};
    canvas.fill(body, bg);
    const int gutter = 5 * fonts.mono.space();
    canvas.fill({body.x, body.y, gutter, body.h}, dark ? Rgb{33, 34, 44} : Rgb{235, 235, 230});
    const int line = fonts.mono.height() + 3 * scale;
    // Line numbers stop one line above the bottom, which is left for the status bar filled next.
    for (int y = body.y; y + line <= body.bottom() - line; y += line)
        fonts.mono.word(canvas, rng, 3, body.x + fonts.mono.space(), y, {120, 120, 130}, body);
    canvas.fill({body.x, body.bottom() - line, body.w, line}, dark ? Rgb{68, 71, 90} : Rgb{200, 210, 230});
    // The text area excludes the gutter and the status line.
    text_rows(canvas, rng, fonts.mono, {body.x + gutter + 4 * scale, body.y, body.w - gutter - 4 * scale, body.h - line},
              line, dark ? Rgb{248, 248, 242} : Rgb{30, 30, 30},
              {{255, 121, 198}, {139, 233, 253}, {80, 250, 123}, {241, 250, 140}, {189, 147, 249}}, 0.45, true);
}

void document(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect body, int scale) {
    canvas.fill(body, {255, 255, 255});
    const int bar = 36 * scale;  // toolbar with the address field
    canvas.vgradient({body.x, body.y, body.w, bar}, {246, 246, 246}, {225, 225, 225});
    const Rect address{body.x + 80 * scale, body.y + 6 * scale, body.w - 120 * scale, bar - 12 * scale};
    canvas.fill(address, {255, 255, 255});
    canvas.frame_lines(address, {180, 180, 180});
    fonts.text.word(canvas, rng, 24, address.x + 6 * scale, address.y + 2 * scale, {60, 60, 60}, address);
    int y = body.y + bar + 16 * scale;
    const int margin = body.x + 24 * scale, width = body.w - 48 * scale;
    // Blocks are added until the cursor is within 40*scale of the bottom. Rolls 4 and 5 both fall
    // to the paragraph case, so paragraphs are twice as likely as any other block.
    while (y < body.bottom() - 40 * scale) {
        const Rect rest{margin, y, width, body.bottom() - y};
        switch (rng.range(0, 5)) {
            case 0:  // heading
                fonts.heading.word(canvas, rng, rng.range(4, 14), margin, y, {20, 40, 90}, rest);
                y += fonts.heading.height() + 10 * scale;
                break;
            case 1: {  // table with a header row and alternate shading
                const int rows = rng.range(3, 8), row_h = fonts.text.height() + 8 * scale, cols = rng.range(2, 5);
                for (int r = 0; r < rows; ++r) {
                    const Rect row{margin, y + r * row_h, width, row_h};
                    canvas.fill(row, r == 0 ? Rgb{220, 228, 240} : r % 2 ? Rgb{255, 255, 255} : Rgb{245, 245, 245});
                    for (int c = 0; c < cols; ++c)
                        fonts.text.word(canvas, rng, rng.range(2, 10), margin + c * width / cols + 4 * scale,
                                        row.y + 4 * scale, {40, 40, 40}, row);
                }
                for (int c = 0; c <= cols; ++c)
                    canvas.fill({margin + c * (width - 1) / cols, y, 1, rows * row_h}, {200, 200, 200});
                y += rows * row_h + 14 * scale;
                break;
            }
            case 2: {  // coloured note box
                const int h = 3 * (fonts.text.height() + 4 * scale) + 12 * scale;
                const Rect box{margin, y, width, h};
                canvas.fill(box, random_colour(rng, 200, 250));
                canvas.fill({margin, y, 4 * scale, h}, random_colour(rng, 40, 160));
                text_rows(canvas, rng, fonts.text, box.inset(8 * scale), fonts.text.height() + 4 * scale, {30, 30, 30}, {},
                          0, false);
                y += h + 14 * scale;
                break;
            }
            case 3: {  // a picture in the page
                // The picture is no taller than the space left and at most 3:2 wide.
                const int h = std::min(rest.h, rng.range(80, 200) * scale);
                photo(canvas, rng, {margin, y, std::min(width, h * 3 / 2), h}, scale);
                y += h + 14 * scale;
                break;
            }
            default: {  // paragraph
                const int line = fonts.text.height() + 5 * scale, lines = rng.range(3, 8);
                text_rows(canvas, rng, fonts.text, {margin, y, width, lines * line}, line, {50, 50, 50},
                          {{0, 80, 200}}, 0.05, false);
                y += lines * line + 10 * scale;
            }
        }
    }
}

void file_list(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect body, int scale) {
    canvas.fill(body, {255, 255, 255});
    // A selected row beyond the last visible row leaves no row highlighted.
    const int row_h = 26 * scale, selected = rng.range(2, 12);
    canvas.vgradient({body.x, body.y, body.w, row_h}, {250, 250, 250}, {230, 230, 230});
    for (int c = 0; c < 3; ++c)
        fonts.text.word(canvas, rng, 5, body.x + 30 * scale + c * body.w / 3, body.y + 5 * scale, {70, 70, 70}, body);
    // Row 0 is the header. Data rows are drawn only when they fit entirely in the body.
    for (int r = 1; body.y + (r + 1) * row_h <= body.bottom(); ++r) {
        const Rect row{body.x, body.y + r * row_h, body.w, row_h};
        canvas.fill(row, r == selected ? Rgb{53, 132, 228} : r % 2 ? Rgb{255, 255, 255} : Rgb{246, 245, 244});
        const Rgb icon = random_colour(rng, 60, 230);
        canvas.vgradient({row.x + 6 * scale, row.y + 5 * scale, 16 * scale, 16 * scale}, icon, mix(icon, {0, 0, 0}, 0.4));
        const Rgb ink = r == selected ? Rgb{255, 255, 255} : Rgb{40, 40, 40};
        fonts.text.word(canvas, rng, rng.range(3, 16), row.x + 30 * scale, row.y + 5 * scale, ink, row);
        fonts.text.word(canvas, rng, rng.range(2, 6), row.x + body.w / 3 + 30 * scale, row.y + 5 * scale, ink, row);
        fonts.text.word(canvas, rng, 10, row.x + 2 * body.w / 3 + 30 * scale, row.y + 5 * scale, ink, row);
    }
}

void image_viewer(Canvas& canvas, Rng& rng, const Fonts&, Rect body, int scale) {
    canvas.fill(body, {48, 48, 48});
    photo(canvas, rng, body.inset(16 * scale), scale);
}

// A soft drop shadow under `r`, as compositing window managers draw it.
void shadow(Canvas& canvas, Rect r, int scale) {
    const int spread = 12 * scale;
    // The shadow falls 3*scale below the window.
    const Rect s{r.x, r.y + 3 * scale, r.w, r.h};
    for (int y = s.y - spread; y < s.bottom() + spread; ++y)
        for (int x = s.x - spread; x < s.right() + spread; ++x) {
            // Distance outside the shifted rect along each axis, zero inside it. Only the ring 0 <
            // d < 1 is darkened, with alpha 0.35*(1-d)^2, so d = 0.5 gives 0.0875. The inside is
            // left for the window to cover.
            const int dx = std::max({s.x - x, 0, x - s.right() + 1}), dy = std::max({s.y - y, 0, y - s.bottom() + 1});
            const double d = std::hypot(dx, dy) / spread;
            if (d > 0 && d < 1) canvas.blend(x, y, {0, 0, 0}, 0.35 * (1 - d) * (1 - d));
        }
}

void window(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect r, bool active, bool shadows, int scale) {
    if (shadows) shadow(canvas, r, scale);
    const int title_h = 26 * scale;
    const Rgb top = active ? Rgb{80, 120, 190} : Rgb{225, 225, 225};
    canvas.vgradient({r.x, r.y, r.w, title_h}, top, mix(top, {0, 0, 0}, 0.15));
    const int letters = rng.range(8, 40);
    // The title is centred on a width guessed as a quarter of the height per letter. Its clip
    // stops 80*scale short of the right so it stays clear of the buttons.
    fonts.text.word(canvas, rng, letters, r.x + r.w / 2 - letters * fonts.text.height() / 4, r.y + 5 * scale,
                    active ? Rgb{255, 255, 255} : Rgb{60, 60, 60}, {r.x, r.y, r.w - 80 * scale, title_h});
    const std::array<Rgb, 3> buttons{{{237, 106, 94}, {245, 191, 79}, {98, 197, 84}}};
    for (int b = 0; b < 3; ++b)
        canvas.disc(r.right() - (20 + 22 * b) * scale, r.y + title_h / 2.0, 6.5 * scale, buttons[std::size_t(b)]);
    const Rect body{r.x + 1, r.y + title_h, r.w - 2, r.h - title_h - 1};
    using Draw = void (*)(Canvas&, Rng&, const Fonts&, Rect, int);
    constexpr std::array<Draw, 5> kinds{terminal, editor, document, file_list, image_viewer};
    const int kind = rng.range(0, 8);  // text is the common case; a picture one time in nine
    // Rolls 0-1 draw a terminal, 2-3 an editor, 4-5 a document, 6-7 a file list, and 8 an image
    // viewer.
    kinds[std::size_t(kind < 2 ? 0 : kind < 4 ? 1 : kind < 6 ? 2 : kind < 8 ? 3 : 4)](canvas, rng, fonts, body, scale);
    // The border is drawn last, over the edges of the body.
    canvas.frame_lines(r, active ? Rgb{50, 80, 140} : Rgb{160, 160, 160});
}

void taskbar(Canvas& canvas, Rng& rng, const Fonts& fonts, Rect bar, int scale) {
    canvas.vgradient(bar, {48, 52, 60}, {28, 30, 36});
    int x = bar.x + 6 * scale;
    // Launcher squares are bar.h - 8*scale wide and spaced bar.h apart. The window buttons then
    // continue from the last x.
    for (int i = rng.range(4, 9); i > 0; --i, x += bar.h) {
        const Rgb c = random_colour(rng, 60, 240);
        canvas.vgradient({x, bar.y + 4 * scale, bar.h - 8 * scale, bar.h - 8 * scale}, c, mix(c, {0, 0, 0}, 0.5));
    }
    for (int i = rng.range(2, 5); i > 0; --i) {
        const Rect button{x, bar.y + 3 * scale, 160 * scale, bar.h - 6 * scale};
        canvas.fill(button, {70, 75, 85});
        fonts.text.word(canvas, rng, 12, x + 6 * scale, bar.y + (bar.h - fonts.text.height()) / 2, {230, 230, 230},
                        button);
        x += button.w + 4 * scale;
    }
    fonts.text.word(canvas, rng, 5, bar.right() - 70 * scale, bar.y + (bar.h - fonts.text.height()) / 2,
                    {230, 230, 230}, bar);
}

}  // namespace

screenshot::CapturedFrame generated_desktop(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    Rng rng(seed);
    // 3840x2160 gets scale 2, while 1920x1080 and 3840x1080 get scale 1.
    const int scale = height >= 2000 ? 2 : 1;
    Canvas canvas{int(width), int(height)};
    // The fonts are built in member order, and each consumes rng draws before any painting starts.
    const Fonts fonts{Font(rng, 14 * scale, 1.1 * scale, true), Font(rng, 15 * scale, 1.1 * scale, false),
                      Font(rng, 26 * scale, 2.2 * scale, false)};

    const Rect screen{0, 0, int(width), int(height)};
    // The taskbar takes the bottom 32*scale rows, and windows are placed only in the work area
    // above it.
    const Rect bar{0, int(height) - 32 * scale, int(width), 32 * scale};
    const Rect work{0, 0, int(width), bar.y};
    if (rng.chance(0.35)) {
        photo(canvas, rng, screen, scale);
    } else {
        const Rgb a = random_colour(rng, 10, 140), b = random_colour(rng, 10, 140);
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                canvas.at(x, y) = mix(a, b, (double(x) / width + double(y) / height) / 2);
    }
    const bool shadows = rng.chance(0.5);
    const int windows = rng.range(3, 6);
    for (int i = 0; i < windows; ++i) {
        Rect r = work;
        // The back window is sometimes the whole work area. Every other window is 30-70% of its
        // width and 30-80% of its height, placed wholly inside it.
        if (i > 0 || !rng.chance(0.3)) {  // now and then a maximised window at the back
            r.w = rng.range(work.w * 3 / 10, work.w * 7 / 10);
            r.h = rng.range(work.h * 3 / 10, work.h * 8 / 10);
            r.x = rng.range(0, work.w - r.w);
            r.y = rng.range(0, work.h - r.h);
        }
        // Windows are painted back to front. The last one is drawn on top and styled active.
        window(canvas, rng, fonts, r, i == windows - 1, shadows, scale);
    }
    taskbar(canvas, rng, fonts, bar, scale);
    return canvas.frame();
}

}  // namespace screenshot_test
