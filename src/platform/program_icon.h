// The program's own icon (resource 32512) as RGBA pixels at the system's large-icon size, for
// the window's default icon.
//
// windows: LoadImageW from the program's module, its colour bitmap read with GetDIBits (the
// mask gives the transparency when the colour image has no alpha).
// linux: the program carries no icon resource; the answer is always an error, and the window
// gets the toolkit's default icon.
#pragma once

#include "platform/io_error.h"

#include <cstdint>
#include <vector>

namespace pellary {

struct RgbaImage {
    std::vector<std::uint8_t> rgba; // rows from the top down, 4 bytes a pixel
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

[[nodiscard]] IoResult<RgbaImage> load_program_icon();

// Pixels read as blue, green, red, alpha made red, green, blue, alpha; when no pixel has alpha,
// the alpha comes from the mask (255 where the mask's first byte is 0, else 0).
void finish_icon_pixels(std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>* mask);

} // namespace pellary
