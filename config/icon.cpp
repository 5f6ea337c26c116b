#include "config/icon.hpp"

#include <algorithm>
#include <cmath>

namespace config {
namespace {

struct Point {
    double x, y;
};

// Distance from p to the segment a-b: a round-capped stroke is every point
// within half its width of the segment.
double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double cx = a.x + t * dx - p.x, cy = a.y + t * dy - p.y;
    return std::sqrt(cx * cx + cy * cy);
}

// Coverage of a pixel by a shape given the signed distance of the pixel's
// centre to the shape's edge (negative inside): one pixel of soft edge.
double coverage(double signed_distance) { return std::clamp(0.5 - signed_distance, 0.0, 1.0); }

}  // namespace

std::vector<std::uint8_t> draw_clock_icon(int size) {
    constexpr std::uint8_t teal[3] = {15, 118, 110};
    // Proportions of the 512-pixel master: ring outer edge 198 px from the
    // centre, 32 px wide; hands as wide as the ring.
    const double scale = size / 512.0;
    const double outer = 198 * scale, width = 32 * scale;
    const double ring_mid = outer - width / 2;
    const Point centre{size / 2.0, size / 2.0};
    // Angles clockwise from twelve o'clock: the hour hand near eight, the
    // minute hand near one, so the two read as a clock and not a slash.
    const auto tip = [&](double degrees, double length) {
        const double a = degrees * 3.14159265358979323846 / 180;
        return Point{centre.x + std::sin(a) * length * scale, centre.y - std::cos(a) * length * scale};
    };
    const Point short_tip = tip(235, 84);
    const Point long_tip = tip(30, 124);

    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Point p{x + 0.5, y + 0.5};
            const double r = std::hypot(p.x - centre.x, p.y - centre.y);
            const double ring = std::abs(r - ring_mid) - width / 2;
            const double hands = std::min(distance_to_segment(p, centre, short_tip),
                                          distance_to_segment(p, centre, long_tip)) -
                                 width / 2;
            const double ink = coverage(std::min(ring, hands));
            std::uint8_t* px = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            for (int c = 0; c < 3; ++c)
                px[c] = static_cast<std::uint8_t>(std::lround(255 + (teal[c] - 255) * ink));
            px[3] = 255;
        }
    }
    return pixels;
}

}  // namespace config
