/*
 * Turns pixels read as blue, green, red, alpha into RGBA. Alpha comes from the mask only when
 * every pixel's alpha byte is 0.
 */
#include "platform/program_icon.h"

#include <algorithm>
#include <utility>

namespace pellary {

void finish_icon_pixels(std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>* mask) {
    bool has_alpha = false;
    for (std::size_t i = 3; i < bgra.size(); i += 4) {
        has_alpha = has_alpha || bgra[i] != 0;
    }
    if (!has_alpha && mask != nullptr) {
        // The mask is read at each pixel's byte offset; pixels past its end keep alpha 0.
        for (std::size_t i = 0; i + 3 < bgra.size() && i < mask->size(); i += 4) {
            bgra[i + 3] = (*mask)[i] == 0 ? 255 : 0;
        }
    }
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        std::swap(bgra[i], bgra[i + 2]);
    }
}

} // namespace pellary
