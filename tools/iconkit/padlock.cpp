// The padlock tile. Geometry is given in thousandths of the image side and turned into sample
// units (2 x 16 per pixel, so sample centres sit on odd units and never on an edge).

#include "iconkit.h"

#include <algorithm>

namespace pellary::iconkit {
namespace {

constexpr std::int64_t samples = 16;       // per pixel and axis
constexpr std::int64_t unit = 2 * samples; // units per pixel
constexpr int hinted_up_to = 48;           // sizes whose straight edges snap to pixels

struct Colour {
    std::int64_t r, g, b;
};
constexpr Colour navy{0x1E, 0x2B, 0x49}; // the tile's top-left corner
constexpr Colour blue{0x4C, 0x70, 0xBC}; // its bottom-right corner

// Proportions, in thousandths of the image side.
constexpr std::int64_t margin = 70;       // transparent border around the tile
constexpr std::int64_t tile_radius = 215; // a quarter of the tile's side
constexpr std::int64_t lock_left = 334;   // body spans a third of the width
constexpr std::int64_t lock_top = 300;    // padlock spans two fifths of the height
constexpr std::int64_t lock_bottom = 700;
constexpr std::int64_t body_top = 470;
constexpr std::int64_t body_radius = 40;
constexpr std::int64_t shackle_outer = 117; // outer half-width of the shackle
constexpr std::int64_t shackle_stroke = 50;

struct RoundedRect {
    std::int64_t left, top, right, bottom, radius;

    [[nodiscard]] bool contains(std::int64_t x, std::int64_t y) const {
        if (x < left || x > right || y < top || y > bottom) {
            return false;
        }
        const std::int64_t dx = x - std::clamp(x, left + radius, right - radius);
        const std::int64_t dy = y - std::clamp(y, top + radius, bottom - radius);
        return dx * dx + dy * dy <= radius * radius;
    }
};

// An upright U turned over: a half ring above `centre_y` and two legs from there down to
// `foot`.
struct Shackle {
    std::int64_t centre_x, centre_y, outer, inner, foot;

    [[nodiscard]] bool contains(std::int64_t x, std::int64_t y) const {
        const std::int64_t dx = x - centre_x;
        const std::int64_t dy = y - centre_y;
        if (y <= centre_y) {
            const std::int64_t d2 = dx * dx + dy * dy;
            return d2 <= outer * outer && d2 >= inner * inner;
        }
        const std::int64_t ax = dx < 0 ? -dx : dx;
        return y <= foot && ax >= inner && ax <= outer;
    }
};

struct Padlock {
    RoundedRect tile;
    RoundedRect body;
    Shackle shackle;
};

Padlock layout(int size) {
    const std::int64_t side = size * unit;
    const bool hinted = size <= hinted_up_to;
    const auto at = [&](std::int64_t thousandths) {
        const std::int64_t units = (thousandths * side + 500) / 1000;
        return hinted ? (units + unit / 2) / unit * unit : units;
    };
    const std::int64_t centre = side / 2; // sizes are even: a pixel edge
    const std::int64_t edge = at(margin);
    const std::int64_t left = at(lock_left);
    const std::int64_t outer = centre - at(500 - shackle_outer);
    // Never thinner than a pixel, never wider than the shackle.
    const std::int64_t inner = std::clamp(centre - at(500 - shackle_outer + shackle_stroke),
                                          std::int64_t{0}, outer - unit);
    const std::int64_t top = at(lock_top);
    const std::int64_t neck = at(body_top);
    return Padlock{
        .tile = {edge, edge, side - edge, side - edge, (tile_radius * side + 500) / 1000},
        .body = {left, neck, side - left, at(lock_bottom), (body_radius * side + 500) / 1000},
        // The legs reach into the body so that no seam shows where they meet it.
        .shackle = {centre, top + outer, outer, inner, neck + unit},
    };
}

std::uint8_t channel(std::int64_t from, std::int64_t to, std::int64_t num, std::int64_t den) {
    return static_cast<std::uint8_t>((from * (den - num) + to * num + den / 2) / den);
}

} // namespace

Image draw_icon(int size) {
    const Padlock lock = layout(size);
    Image image(size, size);
    const std::int64_t span = 2 * (lock.tile.right - lock.tile.left);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            std::int64_t in_tile = 0;
            std::int64_t in_lock = 0;
            for (std::int64_t sy = 0; sy < samples; ++sy) {
                const std::int64_t y = py * unit + 2 * sy + 1;
                for (std::int64_t sx = 0; sx < samples; ++sx) {
                    const std::int64_t x = px * unit + 2 * sx + 1;
                    if (!lock.tile.contains(x, y)) {
                        continue;
                    }
                    ++in_tile;
                    if (lock.body.contains(x, y) || lock.shackle.contains(x, y)) {
                        ++in_lock;
                    }
                }
            }
            if (in_tile == 0) {
                continue; // transparent black
            }
            // The gradient runs along the diagonal, measured at the pixel's centre.
            const std::int64_t cx = px * unit + unit / 2;
            const std::int64_t cy = py * unit + unit / 2;
            const std::int64_t t =
                std::clamp((cx - lock.tile.left) + (cy - lock.tile.top), std::int64_t{0}, span);
            const Colour ground{channel(navy.r, blue.r, t, span), channel(navy.g, blue.g, t, span),
                                channel(navy.b, blue.b, t, span)};
            std::uint8_t* pixel = image.at(px, py);
            pixel[0] = channel(ground.r, 255, in_lock, in_tile);
            pixel[1] = channel(ground.g, 255, in_lock, in_tile);
            pixel[2] = channel(ground.b, 255, in_lock, in_tile);
            pixel[3] = channel(0, 255, in_tile, samples * samples);
        }
    }
    return image;
}

} // namespace pellary::iconkit
