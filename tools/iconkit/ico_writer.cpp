// ICO: a six-byte header, one sixteen-byte entry per image, then the images in entry order.

#include "iconkit.h"

#include <stdexcept>

namespace pellary::iconkit {
namespace {

void put_le(Bytes& out, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
}

} // namespace

Bytes encode_ico(std::span<const int> sizes, std::span<const Bytes> pngs) {
    if (sizes.size() != pngs.size()) {
        throw std::invalid_argument("one size per image");
    }
    constexpr std::uint32_t header_size = 6;
    constexpr std::uint32_t entry_size = 16;
    Bytes out;
    put_le(out, 0, 2); // reserved
    put_le(out, 1, 2); // type: icon
    put_le(out, static_cast<std::uint32_t>(sizes.size()), 2);
    auto offset = static_cast<std::uint32_t>(header_size + entry_size * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // A byte holds the side; 256 is written as 0, as the format requires.
        const auto side = static_cast<std::uint32_t>(sizes[i] >= 256 ? 0 : sizes[i]);
        put_le(out, side, 1);
        put_le(out, side, 1);
        put_le(out, 0, 1);  // no palette
        put_le(out, 0, 1);  // reserved
        put_le(out, 1, 2);  // colour planes
        put_le(out, 32, 2); // bits per pixel
        put_le(out, static_cast<std::uint32_t>(pngs[i].size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(pngs[i].size());
    }
    for (const Bytes& png : pngs) {
        out.insert(out.end(), png.begin(), png.end());
    }
    return out;
}

} // namespace pellary::iconkit
