// A small PNG reader for the icon tests: enough of the format to check what the icon kit
// writes (8-bit RGBA, no interlace), written apart from the kit so they share no mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pellary::testing {

struct Png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    int interlace = 0;
    std::vector<std::string> chunks; // chunk types in file order
    std::vector<std::uint8_t> srgb;  // the sRGB chunk's data, empty without one
    std::vector<std::uint8_t> rgba;  // pixels, rows top down (8-bit RGBA images only)

    [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
};

// Fails with a reason on a bad signature, a chunk whose CRC does not match, a missing IHDR or
// IEND, or image data that does not inflate to the rows the header promises.
[[nodiscard]] std::expected<Png, std::string> read_png(std::span<const std::byte> bytes);

} // namespace pellary::testing
