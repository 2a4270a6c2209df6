// PNG: signature, IHDR (8-bit RGBA), sRGB, one IDAT, IEND. No time or text chunks, so the
// bytes depend on the pixels alone.

#include "iconkit.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <zlib.h>

namespace pellary::iconkit {
namespace {

// Emits the four bytes most significant first, so a 13-byte IHDR payload gets the length field 00
// 00 00 0D.
void put_u32_be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
    }
}

void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so the position where the type
    // starts is kept and crc32 runs from there to the end of what was appended.
    const std::size_t type_at = out.size();
    for (const char c : type) {
        out.push_back(static_cast<std::byte>(c));
    }
    out.insert(out.end(), data.begin(), data.end());
    const auto* checked = reinterpret_cast<const Bytef*>(out.data() + type_at);
    put_u32_be(out, static_cast<std::uint32_t>(
                        crc32(0, checked, static_cast<uInt>(out.size() - type_at))));
}

// Predicts from whichever of left a, above b and upper-left c lies closest to a + b - c,
// preferring a, then b, on ties; for a=10, b=20, c=15 the estimate is 15, pa=5, pb=5, pc=0, so c
// is returned.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

// Each row takes the filter whose output has the smallest sum of magnitudes, the usual
// heuristic; ties go to the lower filter number, so the choice is fixed by the pixels.
Bytes filtered_rows(const Image& image) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    const std::vector<std::uint8_t> zero_row(stride, 0);
    Bytes out;
    out.reserve((stride + 1) * image.height);
    std::vector<std::uint8_t> candidate(stride);
    std::vector<std::uint8_t> best(stride);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.at(0, y);
        // The first row predicts from an all-zero row, which makes the Up filter give the same
        // bytes as None there.
        const std::uint8_t* above = y > 0 ? image.at(0, y - 1) : zero_row.data();
        long best_cost = -1;
        int best_filter = 0;
        for (int filter = 0; filter <= 4; ++filter) {
            long cost = 0;
            for (std::size_t i = 0; i < stride; ++i) {
                // Pixels are four bytes wide, so the first pixel of a row has no left or
                // upper-left neighbour and uses zero for both.
                const int a = i >= 4 ? row[i - 4] : 0;
                const int b = above[i];
                const int c = i >= 4 ? above[i - 4] : 0;
                int predicted = 0;
                switch (filter) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    // Average filter: both inputs are non-negative, so integer division floors as
                    // the format expects.
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth(a, b, c);
                    break;
                default:
                    break;
                }
                // The difference wraps modulo 256 through the uint8_t cast; the decoder adds the
                // prediction back with the same wrap.
                candidate[i] = static_cast<std::uint8_t>(row[i] - predicted);
                // Each byte counts as a signed magnitude, so 250 costs 6 and 3 costs 3.
                cost += candidate[i] < 128 ? candidate[i] : 256 - candidate[i];
            }
            if (best_cost < 0 || cost < best_cost) {
                best_cost = cost;
                best_filter = filter;
                // Swapping hands the finished candidate to best without a copy; the old best
                // buffer becomes the next candidate and is overwritten in full before it is read.
                best.swap(candidate);
            }
        }
        // Each scanline starts with its filter type byte, so the raw stream is height × (stride +
        // 1) bytes, matching the reserve above.
        out.push_back(static_cast<std::byte>(best_filter));
        for (const std::uint8_t value : best) {
            out.push_back(static_cast<std::byte>(value));
        }
    }
    return out;
}

Bytes deflated(const Bytes& raw) {
    // compressBound gives the worst-case output size; compress2 replaces size with the real
    // length, which the resize then keeps.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib could not compress the image");
    }
    out.resize(size);
    return out;
}

} // namespace

Bytes encode_png(const Image& image) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes out;
    for (const std::uint8_t b : signature) {
        out.push_back(static_cast<std::byte>(b));
    }
    Bytes header;
    put_u32_be(header, static_cast<std::uint32_t>(image.width));
    put_u32_be(header, static_cast<std::uint32_t>(image.height));
    // Bit depth 8, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
    for (const int b : {8, 6, 0, 0, 0}) {
        header.push_back(static_cast<std::byte>(b));
    }
    put_chunk(out, "IHDR", header);
    put_chunk(out, "sRGB", Bytes{std::byte{0}}); // rendering intent: perceptual
    // All rows go into one zlib stream and so into a single IDAT, however large the image.
    put_chunk(out, "IDAT", deflated(filtered_rows(image)));
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace pellary::iconkit
