// The icon kit: draws the program's icon, a white padlock on a rounded blue tile, at each size
// the program file carries, and writes it as PNG images and as one ICO file of PNG images.
//
// The drawing is done in integer arithmetic (16 x 16 samples per pixel, exact inside tests),
// and the PNG compression is zlib's at a fixed level, so the same sources give the same bytes
// on every machine with the same zlib. Build tool only: the program never links it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pellary::iconkit {

using Bytes = std::vector<std::byte>;

// The sizes of the icon file's images, in the order of its directory.
inline constexpr std::array<int, 7> icon_sizes{16, 24, 32, 48, 64, 128, 256};

// Straight (not premultiplied) RGBA pixels, rows from the top down.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    Image(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
    [[nodiscard]] std::uint8_t* at(int x, int y) {
        return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
    [[nodiscard]] const std::uint8_t* at(int x, int y) const {
        return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

// The padlock tile at `size` x `size` pixels. Small sizes put the padlock's straight edges on
// whole pixels, so they stay sharp instead of smeared over two pixels.
[[nodiscard]] Image draw_icon(int size);

// An 8-bit RGBA PNG marked as sRGB.
[[nodiscard]] Bytes encode_png(const Image& image);

// An ICO file holding the given PNG images of the given square sizes, in that order.
[[nodiscard]] Bytes encode_ico(std::span<const int> sizes, std::span<const Bytes> pngs);

// The icon file (`icon.ico`) and the large image (`icon.png`, the 256 x 256 one).
struct IconFiles {
    Bytes ico;
    Bytes png;
};
[[nodiscard]] IconFiles draw_icon_files();

// All sizes side by side on a light background, for a person to look at.
[[nodiscard]] Image contact_sheet();

} // namespace pellary::iconkit
