// The committed icon files: the same bytes as a fresh drawing, the layout Windows reads, and a
// picture that matches its description (tile, margin, corner radius, gradient, padlock).

#include "iconkit.h"
#include "resources/png_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace pellary::testing {
namespace {

using iconkit::Bytes;
using iconkit::icon_sizes;

// Each test reads the files committed under the source tree's icons folder, so what is compared is
// the committed copy rather than anything the build wrote.
const std::filesystem::path icons_dir = std::filesystem::path(PELLARY_SOURCE_DIR) / "icons";

// The whole file is read as raw bytes. A file that cannot be opened reads as an empty vector, so
// the comparisons fail instead of throwing.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in), {}};
    Bytes bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

::testing::AssertionResult same_bytes(const Bytes& drawn, const std::filesystem::path& file) {
    const Bytes committed = read_file(file);
    if (drawn == committed) {
        return ::testing::AssertionSuccess();
    }
    // With both ranges given, mismatch stops at the shorter end. Example: if a 100-byte drawing
    // matches the first 100 bytes of a 120-byte file, the reported offset is 100.
    const auto [at, ignored] =
        std::mismatch(drawn.begin(), drawn.end(), committed.begin(), committed.end());
    return ::testing::AssertionFailure()
           << file.string() << " (" << committed.size() << " bytes) differs from a fresh drawing ("
           << drawn.size() << " bytes) from offset " << (at - drawn.begin())
           << "; write it anew with: cmake --build --preset linux --target pellary_icons";
}

// Reads a little-endian number of width bytes, starting from the most significant byte. Example:
// the bytes 0x34 0x12 at width 2 give 0x1234. The caller keeps at + width within bytes.
std::uint32_t le(const Bytes& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint32_t>(bytes[at + i]);
    }
    return value;
}

// One directory entry's pixel size, taken from icon_sizes, and the PNG bytes that the entry points
// to.
struct IcoImage {
    int size;
    Bytes png;
};

// The images of icons/icon.ico, checking the directory on the way.
std::vector<IcoImage> committed_images() {
    const Bytes ico = read_file(icons_dir / "icon.ico");
    std::vector<IcoImage> images;
    // The header takes 6 bytes and each directory entry 16; with seven sizes that is 6 + 112 = 118
    // bytes. An EXPECT only records a failure, so the return below keeps the directory reads
    // within the file.
    EXPECT_GE(ico.size(), 6u + 16 * icon_sizes.size());
    if (ico.size() < 6 + 16 * icon_sizes.size()) {
        return images;
    }
    EXPECT_EQ(le(ico, 0, 2), 0u) << "reserved";
    EXPECT_EQ(le(ico, 2, 2), 1u) << "type: icon";
    EXPECT_EQ(le(ico, 4, 2), icon_sizes.size());
    // The first image must start right after the directory, and each later one right where the
    // previous one ended.
    std::uint32_t next = 6 + 16 * static_cast<std::uint32_t>(icon_sizes.size());
    for (std::size_t i = 0; i < icon_sizes.size(); ++i) {
        const std::size_t entry = 6 + 16 * i;
        const int size = icon_sizes[i];
        SCOPED_TRACE("entry " + std::to_string(i + 1) + ", " + std::to_string(size) + " px");
        // A directory byte cannot hold 256, so a 256-pixel entry stores 0 for both width and
        // height.
        EXPECT_EQ(le(ico, entry, 1), size == 256 ? 0u : static_cast<std::uint32_t>(size));
        EXPECT_EQ(le(ico, entry + 1, 1), size == 256 ? 0u : static_cast<std::uint32_t>(size));
        EXPECT_EQ(le(ico, entry + 2, 1), 0u) << "no palette";
        EXPECT_EQ(le(ico, entry + 3, 1), 0u) << "reserved";
        EXPECT_EQ(le(ico, entry + 4, 2), 1u) << "one colour plane";
        EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "bits per pixel";
        const std::uint32_t length = le(ico, entry + 8, 4);
        const std::uint32_t offset = le(ico, entry + 12, 4);
        EXPECT_EQ(offset, next) << "images follow one another in directory order";
        // The sum is taken in 64 bits so that a huge length cannot wrap around 32 bits and slip
        // past the check.
        if (offset + static_cast<std::uint64_t>(length) > ico.size()) {
            ADD_FAILURE() << "image runs past the end of the file";
            return images;
        }
        // Images are kept in directory order, which is icon_sizes order; a later test treats the
        // last one as the largest.
        images.push_back({size, Bytes(ico.begin() + offset, ico.begin() + offset + length)});
        next = offset + length;
    }
    // The file must end exactly where the last image ends.
    EXPECT_EQ(next, ico.size()) << "nothing after the last image";
    return images;
}

// The committed files must equal a fresh drawing byte for byte, which only holds if drawing gives
// the same bytes each time; the next test checks that.
TEST(IconFiles, CommittedFilesAreAFreshDrawing) {
    const auto drawn = iconkit::draw_icon_files();
    EXPECT_TRUE(same_bytes(drawn.ico, icons_dir / "icon.ico"));
    EXPECT_TRUE(same_bytes(drawn.png, icons_dir / "icon.png"));
}

TEST(IconFiles, DrawingTwiceGivesTheSameBytes) {
    // Two drawings in one run must match, otherwise no committed file could match a fresh one.
    EXPECT_TRUE(iconkit::draw_icon_files().ico == iconkit::draw_icon_files().ico);
}

TEST(IconFiles, EachImageIsAnSrgbRgbaPngOfItsSize) {
    const auto images = committed_images();
    ASSERT_EQ(images.size(), icon_sizes.size());
    for (const IcoImage& image : images) {
        SCOPED_TRACE(std::to_string(image.size) + " px");
        auto png = read_png(image.png);
        ASSERT_TRUE(png.has_value()) << png.error();
        EXPECT_EQ(png->width, static_cast<std::uint32_t>(image.size));
        EXPECT_EQ(png->height, static_cast<std::uint32_t>(image.size));
        EXPECT_EQ(png->bit_depth, 8);
        EXPECT_EQ(png->colour_type, 6) << "RGBA";
        EXPECT_EQ(png->interlace, 0);
        EXPECT_EQ(png->srgb, std::vector<std::uint8_t>{0}) << "sRGB, perceptual intent";
        // find returns end for a missing chunk. A missing sRGB chunk therefore gives an end
        // iterator that is not before IDAT, and the order check fails too.
        const auto srgb = std::find(png->chunks.begin(), png->chunks.end(), "sRGB");
        const auto idat = std::find(png->chunks.begin(), png->chunks.end(), "IDAT");
        EXPECT_LT(srgb, idat) << "sRGB must come before the image data";
    }
}

TEST(IconFiles, LargeImageIsTheIconFilesLargest) {
    const auto images = committed_images();
    ASSERT_FALSE(images.empty());
    // The standalone large icon must be the very same PNG as the ICO's last entry.
    EXPECT_TRUE(read_file(icons_dir / "icon.png") == images.back().png);
}

// A bounding box of added pixels. It starts inverted, so right stays −1 until the first add; tests
// check right ≥ 0 to see that anything was found. right and bottom are inclusive, hence the + 1 in
// width and height.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;

    void add(int x, int y) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
    }
    [[nodiscard]] int width() const { return right - left + 1; }
    [[nodiscard]] int height() const { return bottom - top + 1; }
};

// At least half white: the padlock's edge where it is drawn smoothly over two pixels. Red tells
// it, as the tile's red stays below 0x4D.
bool is_white(const std::uint8_t* p) {
    // Only fully opaque pixels count, so the tile's own soft outer edge is never taken for the
    // padlock.
    return p[0] >= 0xA6 && p[3] == 255;
}

// The white pixels of one row within [from, to], as the number of separate runs and the span
// from the first to the last.
struct RowWhite {
    int runs = 0;
    int span = 0;
};
// A run is counted at each white pixel whose left neighbour inside the range is not white.
// Example: over .WW..WW. there are 2 runs, with a span of 6 from the first W to the last.
RowWhite white_in_row(const Png& png, int y, int from, int to) {
    RowWhite row;
    int first = -1, last = -1;
    bool inside = false;
    for (int x = from; x <= to; ++x) {
        const bool white = is_white(png.at(x, y));
        if (white && !inside) {
            ++row.runs;
        }
        if (white) {
            first = first < 0 ? x : first;
            last = x;
        }
        inside = white;
    }
    // A row with no white pixels gets a span of 0.
    row.span = first < 0 ? 0 : last - first + 1;
    return row;
}

// The parameter is an index into icon_sizes, not a size in pixels.
class IconPicture : public ::testing::TestWithParam<std::size_t> {
protected:
    // Each test parses the committed ICO again. An ASSERT failing here stops the test before its
    // body runs. tile_ grows over every pixel with any alpha, and lock_ over every white pixel.
    void SetUp() override {
        const auto images = committed_images();
        ASSERT_EQ(images.size(), icon_sizes.size());
        size_ = images[GetParam()].size;
        auto png = read_png(images[GetParam()].png);
        ASSERT_TRUE(png.has_value()) << png.error();
        png_ = *png;
        for (int y = 0; y < size_; ++y) {
            for (int x = 0; x < size_; ++x) {
                if (png_.at(x, y)[3] != 0) {
                    tile_.add(x, y);
                }
                if (is_white(png_.at(x, y))) {
                    lock_.add(x, y);
                }
            }
        }
    }

    // Within a pixel, or within `fraction` of the side, whichever is more.
    [[nodiscard]] double slack(double fraction) const { return std::max(1.0, fraction * size_); }

    int size_ = 0;
    Png png_;
    Box tile_;
    Box lock_;
};

TEST_P(IconPicture, TileLeavesASevenPercentMargin) {
    // Example at 256 pixels: the margin is 17.92 and the slack max(1, 2.56) = 2.56, so the left
    // edge must lie between 15.36 and 20.48. right is the index of the last pixel, hence size_ − 1
    // − right.
    const double margin = 0.07 * size_;
    EXPECT_NEAR(tile_.left, margin, slack(0.01));
    EXPECT_NEAR(tile_.top, margin, slack(0.01));
    EXPECT_NEAR(size_ - 1 - tile_.right, margin, slack(0.01));
    EXPECT_NEAR(size_ - 1 - tile_.bottom, margin, slack(0.01));
}

// A quarter-side radius cuts about 6 % of the side off each corner along the diagonal; below
// 64 pixels that is too few pixels to measure, but the corner pixel itself stays clear.
TEST_P(IconPicture, TileCornersAreStronglyRounded) {
    // The bounding box's corners lie outside a rounded shape, so at most part of those pixels may
    // be covered.
    EXPECT_LT(png_.at(tile_.left, tile_.top)[3], 128);
    EXPECT_LT(png_.at(tile_.right, tile_.bottom)[3], 128);
    if (size_ < 64) {
        return;
    }
    // Both offsets truncate. Example at 256: near is 10 and far is 25. Only the top-left and
    // bottom-right corners are probed.
    const int near = static_cast<int>(0.04 * size_);
    const int far = static_cast<int>(0.10 * size_);
    EXPECT_EQ(png_.at(tile_.left + near, tile_.top + near)[3], 0);
    EXPECT_EQ(png_.at(tile_.right - near, tile_.bottom - near)[3], 0);
    EXPECT_EQ(png_.at(tile_.left + far, tile_.top + far)[3], 255);
    EXPECT_EQ(png_.at(tile_.right - far, tile_.bottom - far)[3], 255);
}

TEST_P(IconPicture, GradientRunsFromNavyToBlue) {
    // The first and last opaque pixels on the diagonal, and their neighbours in the gradient.
    int first = 0;
    // Walks down the diagonal from the top-left to the first fully opaque pixel, the dark end of
    // the gradient.
    while (png_.at(first, first)[3] != 255) {
        ++first;
    }
    // The light end is taken as the mirror of the dark end across the image centre.
    const int last = size_ - 1 - first;
    const std::uint8_t* dark = png_.at(first, first);
    const std::uint8_t* light = png_.at(last, last);
    // How far along the diagonal those pixels sit bounds how far they may be from the ends.
    const double along = (first + 1.0 - tile_.left) / tile_.width();
    const int navy[] = {0x1E, 0x2B, 0x49};
    const int blue[] = {0x4C, 0x70, 0xBC};
    for (int c = 0; c < 3; ++c) {
        const double tolerance = 3 + along * (blue[c] - navy[c]);
        EXPECT_NEAR(dark[c], navy[c], tolerance) << "channel " << c;
        EXPECT_NEAR(light[c], blue[c], tolerance) << "channel " << c;
    }
    // Outside the padlock the tile holds only the gradient's colours.
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < size_; ++x) {
            const std::uint8_t* p = png_.at(x, y);
            // A ring one pixel wide around the padlock's box is left out, since there the
            // padlock's edge blends with the tile.
            const bool by_lock = x >= lock_.left - 1 && x <= lock_.right + 1 &&
                                 y >= lock_.top - 1 && y <= lock_.bottom + 1;
            // Part-transparent edge pixels of the tile are still checked, on their colour
            // channels.
            if (p[3] == 0 || by_lock) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // Navy lies below blue in every channel, so each channel is bounded on its own,
                // with one step of slack. The ASSERT stops at the first stray pixel.
                ASSERT_GE(p[c], navy[c] - 1) << "pixel " << x << "," << y;
                ASSERT_LE(p[c], blue[c] + 1) << "pixel " << x << "," << y;
            }
        }
    }
}

TEST_P(IconPicture, PadlockIsAThirdWideAndTwoFifthsHighInTheMiddle) {
    // right is still −1 when no white pixel was found.
    ASSERT_GE(lock_.right, 0) << "no white padlock";
    // Example at 48: the width should be about 16 and the slack is max(1, 1.92) = 1.92.
    EXPECT_NEAR(lock_.width(), size_ / 3.0, slack(0.04));
    EXPECT_NEAR(lock_.height(), size_ * 2 / 5.0, slack(0.04));
    // Because right is inclusive, left + right + 1 spans pixel edges. Example: left 16 and right
    // 31 give 24, the middle of 48.
    EXPECT_NEAR((lock_.left + lock_.right + 1) / 2.0, size_ / 2.0, 1.0);
    EXPECT_NEAR((lock_.top + lock_.bottom + 1) / 2.0, size_ / 2.0, slack(0.02));
}

// A shackle: two legs with a gap between them, narrower than the body, rounded over the top.
TEST_P(IconPicture, PadlockHasARoundedShackleOverItsBody) {
    // A quarter of the way down the padlock's box, the row should cross the shackle's two legs.
    const int legs_row = lock_.top + lock_.height() / 4;
    const RowWhite legs = white_in_row(png_, legs_row, lock_.left, lock_.right);
    EXPECT_EQ(legs.runs, 2) << "row " << legs_row;
    // The shackle spans at least two pixels less than the box, so the body sticks out beyond it.
    EXPECT_LE(legs.span, lock_.width() - 2) << "the body is wider than the shackle";
    const RowWhite body =
        white_in_row(png_, lock_.bottom - lock_.height() / 4, lock_.left, lock_.right);
    EXPECT_EQ(body.runs, 1);
    EXPECT_EQ(body.span, lock_.width());
    if (size_ >= 48) {
        // Checked only from 48 pixels up: the top row must be narrower than the legs.
        EXPECT_LT(white_in_row(png_, lock_.top, lock_.left, lock_.right).span, legs.span)
            << "the shackle's top is an arch";
    }
    if (size_ >= 128) {
        // Checked only from 128 pixels up: the box's bottom-left corner is not white.
        EXPECT_FALSE(is_white(png_.at(lock_.left, lock_.bottom))) << "the body's corners are round";
    }
}

std::string size_name(const ::testing::TestParamInfo<std::size_t>& info) {
    // Instances are named px<size>, after the size at the parameter's index.
    return "px" + std::to_string(icon_sizes[info.param]);
}

// The range excludes its end, so it gives one instance per index of icon_sizes.
INSTANTIATE_TEST_SUITE_P(AllSizes, IconPicture, ::testing::Range<std::size_t>(0, icon_sizes.size()),
                         size_name);

// The desktop entry names its icon by theme name; the build tree's share/ folder holds it under
// that name, as the installed tree does, and it is the large icon.
TEST(DesktopEntry, NamesTheIconItsShareFolderHolds) {
    std::ifstream entry(PELLARY_DESKTOP_ENTRY);
    ASSERT_TRUE(entry) << PELLARY_DESKTOP_ENTRY;
    std::string line;
    std::string icon;
    // If the entry has more than one Icon= line, the last one wins; substr(5) drops the key.
    while (std::getline(entry, line)) {
        if (line.starts_with("Icon=")) {
            icon = line.substr(5);
        }
    }
    const std::filesystem::path png = PELLARY_ICON_PNG;
    EXPECT_EQ(icon, "net.pellary.desktop");
    EXPECT_EQ(png.filename(), icon + ".png");
    // Going up from the file through apps, the size folder and the theme folder reaches the folder
    // that must be named icons.
    EXPECT_EQ(png.parent_path().parent_path().parent_path().parent_path().filename(), "icons")
        << "share/icons/<theme>/<size>/apps";
    // The icon handed to the desktop must be the committed large icon itself.
    EXPECT_TRUE(read_file(png) == read_file(icons_dir / "icon.png"));
}

} // namespace
} // namespace pellary::testing
