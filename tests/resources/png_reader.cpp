/*
 * Decodes PNG bytes for the tests. It checks the signature, walks the chunks, verifies each
 * chunk's CRC, and records the chunk types, the header fields and the sRGB data. IDAT data from
 * all chunks is joined in order. Only for an 8-bit RGBA image without interlace does it then
 * inflate the joined data with zlib and undo each row's filter into rgba. Any other kind returns
 * with the header fields alone and rgba left empty. The helpers read big-endian words, inflate to
 * an exact size and compute the filter predictors.
 */
#include "resources/png_reader.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace pellary::testing {
namespace {

// Big-endian, as every PNG number is. The caller must keep at + 4 within the span.
std::uint32_t be32(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 |
           static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 3]);
}

std::expected<std::vector<std::uint8_t>, std::string>
inflate_all(const std::vector<std::uint8_t>& in, std::size_t expected_size) {
    // The buffer is sized to exactly what the header promises. Data that would inflate to more
    // does not fit, so uncompress fails and the first check catches it; data that inflates to less
    // is caught by the second. Example: a 16-pixel image has a stride of 64, plus one filter byte
    // per row, so 65 × 16 = 1040 bytes.
    std::vector<std::uint8_t> out(expected_size);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, in.data(), static_cast<uLong>(in.size())) != Z_OK) {
        return std::unexpected("image data does not inflate to the promised rows");
    }
    if (size != expected_size) {
        return std::unexpected("image data is shorter than the promised rows");
    }
    return out;
}

// a is the byte one pixel to the left, b the byte above, and c the byte above-left. The filters
// are 0 none, 1 left, 2 above, 3 the floor of the average and 4 Paeth. Paeth picks whichever of a,
// b, c lies nearest to a + b − c, and on a tie it prefers a, then b.
int predictor(int filter, int a, int b, int c) {
    switch (filter) {
    case 0:
        return 0;
    case 1:
        return a;
    case 2:
        return b;
    case 3:
        return (a + b) / 2;
    default: {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    }
    }
}

} // namespace

std::expected<Png, std::string> read_png(std::span<const std::byte> bytes) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) {
        return std::unexpected("no PNG signature");
    }
    Png png;
    std::vector<std::uint8_t> compressed;
    std::size_t at = 8;
    // Each chunk takes 12 bytes besides its data: the length, the type and the CRC. The loop ends
    // when fewer than 12 bytes remain; leftover bytes then fail the at != size check below.
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = be32(bytes, at);
        if (at + 12 + length > bytes.size()) {
            return std::unexpected("a chunk runs past the end");
        }
        const std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 8);
        // The CRC covers the type and the data but not the length field.
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
        if (crc != be32(bytes, at + 8 + length)) {
            return std::unexpected("the CRC of chunk " + type + " does not match");
        }
        png.chunks.push_back(type);
        // A header of any other length leaves the fields at zero, so the kind check below returns
        // without decoding pixels.
        if (type == "IHDR" && length == 13) {
            png.width = be32(bytes, at + 8);
            png.height = be32(bytes, at + 12);
            png.bit_depth = data[8];
            png.colour_type = data[9];
            png.interlace = data[12];
        } else if (type == "sRGB") {
            png.srgb.assign(data, data + length);
        } else if (type == "IDAT") {
            compressed.insert(compressed.end(), data, data + length);
        }
        at += 12 + length;
    }
    if (png.chunks.empty() || png.chunks.front() != "IHDR" || png.chunks.back() != "IEND" ||
        at != bytes.size()) {
        return std::unexpected("IHDR must come first and IEND last, with nothing after it");
    }
    if (png.bit_depth != 8 || png.colour_type != 6 || png.interlace != 0) {
        return png; // not a kind this reader decodes; the header is enough to tell
    }
    const std::size_t stride = static_cast<std::size_t>(png.width) * 4;
    auto raw = inflate_all(compressed, (stride + 1) * png.height);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    png.rgba.resize(stride * png.height);
    for (std::uint32_t y = 0; y < png.height; ++y) {
        // Each row begins with a byte naming its filter, followed by stride filtered bytes.
        const int filter = (*raw)[y * (stride + 1)];
        if (filter > 4) {
            return std::unexpected("unknown row filter");
        }
        const std::uint8_t* in = raw->data() + y * (stride + 1) + 1;
        std::uint8_t* row = png.rgba.data() + y * stride;
        // Rows are rebuilt in place in rgba, so a, b and c read bytes that are already
        // reconstructed, as the filters require. The first row has no row above and uses zeros.
        const std::uint8_t* above = y > 0 ? row - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // Four bytes back is the same channel of the pixel to the left; at the start of a row
            // it counts as 0.
            const int a = i >= 4 ? row[i - 4] : 0;
            const int b = above != nullptr ? above[i] : 0;
            const int c = above != nullptr && i >= 4 ? above[i - 4] : 0;
            // The cast wraps the sum modulo 256, which is how PNG filters add.
            row[i] = static_cast<std::uint8_t>(in[i] + predictor(filter, a, b, c));
        }
    }
    return png;
}

} // namespace pellary::testing
