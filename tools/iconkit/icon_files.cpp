// The icon files the program is built with, and the sheet of all sizes for a person to look at.

#include "iconkit.h"

#include <numeric>

namespace pellary::iconkit {

// Sizes and images share one order, the order of icon_sizes, so encode_ico pairs them by index;
// the PNG kept is the last, the 256 one.
IconFiles draw_icon_files() {
    std::vector<Bytes> pngs;
    for (const int size : icon_sizes) {
        pngs.push_back(encode_png(draw_icon(size)));
    }
    return IconFiles{.ico = encode_ico(icon_sizes, pngs), .png = pngs.back()};
}

Image contact_sheet() {
    constexpr int gap = 24;
    constexpr std::uint8_t background = 0xF2;
    const int largest = icon_sizes.back();
    // 16 + 24 + 32 + 48 + 64 + 128 + 256 = 568, plus 8 gaps of 24 = 760 wide; height 256 + 48 =
    // 304.
    const int width = std::accumulate(icon_sizes.begin(), icon_sizes.end(), 0) +
                      gap * static_cast<int>(icon_sizes.size() + 1);
    Image sheet(width, largest + 2 * gap);
    for (std::size_t i = 0; i < sheet.rgba.size(); i += 4) {
        sheet.rgba[i] = sheet.rgba[i + 1] = sheet.rgba[i + 2] = background;
        sheet.rgba[i + 3] = 255;
    }
    int left = gap;
    for (const int size : icon_sizes) {
        const Image icon = draw_icon(size);
        // The 16 icon starts at 24 + 240 / 2 = 144.
        const int top = gap + (largest - size) / 2; // centred on one line
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint8_t* from = icon.at(x, y);
                std::uint8_t* to = sheet.at(left + x, top + y);
                for (int c = 0; c < 3; ++c) {
                    // Straight-alpha blend over the opaque background, rounded: +127 before / 255
                    // rounds to nearest, alpha 255 copies the icon and 0 keeps the background.
                    to[c] = static_cast<std::uint8_t>(
                        (from[c] * from[3] + to[c] * (255 - from[3]) + 127) / 255);
                }
            }
        }
        left += size + gap;
    }
    return sheet;
}

} // namespace pellary::iconkit
