// This test program is built the way the windows program is (its resources and link settings),
// and reads its own resources back through the calls Windows itself uses for them.

#include "platform/win32/windows_headers.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Reads the version resource of the running program itself, found through its own path. On failure
// the EXPECTs only record it; the block may then be empty, and the queries below fail their
// ASSERTs.
std::vector<std::byte> own_version_info() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_GT(length, 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    EXPECT_GT(size, 0u) << "no version information, error " << GetLastError();
    std::vector<std::byte> block(size);
    EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    return block;
}

TEST(ProgramResources, FixedVersionInformation) {
    auto block = own_version_info();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    // The root path "\\" returns the fixed block.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
    // The value every fixed block carries as its signature.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u); // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u); // .2.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
    EXPECT_EQ(fixed->dwFileFlagsMask, static_cast<DWORD>(VS_FFI_FILEFLAGSMASK));
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS, 0u);
    EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

TEST(ProgramResources, TranslationIsNeutralUnicode) {
    auto block = own_version_info();
    WORD* pairs = nullptr;
    UINT size = 0;
    // The translation list holds pairs of WORDs, a language and then a code page; exactly one pair
    // is expected.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&pairs), &size));
    ASSERT_EQ(size, 2 * sizeof(WORD));
    EXPECT_EQ(pairs[0], 0);
    EXPECT_EQ(pairs[1], 1200);
}

TEST(ProgramResources, VersionStrings) {
    auto block = own_version_info();
    struct Row {
        const wchar_t* name;
        const wchar_t* value; // null: the table must not hold it
    };
    const Row rows[] = {
        {L"CompanyName", L"Pellary Project"}, {L"FileDescription", L"Pellary"},
        {L"FileVersion", L"0.1.2"},           {L"ProductName", L"Pellary"},
        {L"ProductVersion", L"0.1.2"},        {L"LegalCopyright", nullptr},
        {L"InternalName", nullptr},           {L"OriginalFilename", nullptr},
    };
    for (const Row& row : rows) {
        // The table's key is the translation pair above in hex: language 0000 and code page 04b0,
        // which is 1200.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + row.name;
        wchar_t* text = nullptr;
        UINT length = 0;
        const BOOL found =
            VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length);
        // Each wide character is narrowed to a char, which keeps these ASCII names readable in the
        // trace.
        SCOPED_TRACE(std::string(row.name, row.name + std::wstring(row.name).size()));
        // A null value means the key must be absent from the table.
        if (row.value == nullptr) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(std::wstring(text), std::wstring(row.value));
    }
}

// The icon of group 32512 at one size, as 32-bit pixels (blue, green, red, alpha), top down.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::vector<std::array<std::uint8_t, 4>> bgra;

    [[nodiscard]] const std::array<std::uint8_t, 4>& at(int x, int y) const {
        // Row-major, with row 0 at the top because the bitmap is read top-down.
        return bgra[static_cast<std::size_t>(y) * width + x];
    }
};

// Asks the program's own module for the icon group at the given size. GetIconInfo hands the caller
// its own colour and mask bitmaps, which is why both are deleted below.
IconPixels load_icon(int size) {
    IconPixels out;
    auto* icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512),
                                               IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    EXPECT_NE(icon, nullptr) << "LoadImageW, error " << GetLastError();
    if (icon == nullptr) {
        return out;
    }
    ICONINFO info{};
    EXPECT_TRUE(GetIconInfo(icon, &info));
    EXPECT_NE(info.hbmColor, nullptr) << "a monochrome icon";
    BITMAP bitmap{};
    // An icon without a colour bitmap returns with width and height 0, which fails the callers'
    // size ASSERTs.
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0) {
        out.width = bitmap.bmWidth;
        out.height = bitmap.bmHeight;
        out.bgra.resize(static_cast<std::size_t>(out.width) * out.height);
        BITMAPINFO format{};
        format.bmiHeader.biSize = sizeof format.bmiHeader;
        format.bmiHeader.biWidth = out.width;
        format.bmiHeader.biHeight = -out.height; // top down
        format.bmiHeader.biPlanes = 1;
        format.bmiHeader.biBitCount = 32;
        format.bmiHeader.biCompression = BI_RGB;
        // GetDIBits needs a device context; a memory context compatible with the screen serves,
        // and both are released afterwards.
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        // With 32 bits and BI_RGB, each pixel arrives as blue, green, red, alpha. The return value
        // is the number of rows copied.
        const int rows = GetDIBits(memory, info.hbmColor, 0, static_cast<UINT>(out.height),
                                   out.bgra.data(), &format, DIB_RGB_COLORS);
        EXPECT_EQ(rows, out.height);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
    }
    if (info.hbmColor != nullptr) {
        DeleteObject(info.hbmColor);
    }
    if (info.hbmMask != nullptr) {
        DeleteObject(info.hbmMask);
    }
    DestroyIcon(icon);
    return out;
}

// Given in blue, green, red, alpha order, matching bgra.
constexpr std::array<std::uint8_t, 4> transparent{0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};

class IconGroup : public ::testing::TestWithParam<int> {};

// Each size comes out of its own image: the corners outside the tile stay clear, the padlock's
// body is white and the tile around it is the gradient's blue.
TEST_P(IconGroup, LoadsAtItsOwnSize) {
    const int size = GetParam();
    const IconPixels icon = load_icon(size);
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    EXPECT_EQ(icon.at(0, 0), transparent);
    EXPECT_EQ(icon.at(size - 1, size - 1), transparent);
    // Integer division picks the probe point. Example: at 16 it is (8, 9), and at 48 it is (24,
    // 28).
    EXPECT_EQ(icon.at(size / 2, size * 3 / 5), white); // the body's middle
    // Example: at 16 the probe is (3, 8).
    const auto& tile = icon.at(size / 5, size / 2);    // left of the padlock
    EXPECT_EQ(tile[3], 255);
    // Index 0 is blue, 1 green and 2 red.
    EXPECT_GT(tile[0], tile[2]) << "blue above red";
    EXPECT_GT(tile[0], tile[1]) << "blue above green";
}

// The sizes are listed here directly, not taken from icon_sizes.
INSTANTIATE_TEST_SUITE_P(AllSizes, IconGroup, ::testing::Values(16, 24, 32, 48, 64, 128, 256));

// The 16-pixel image is drawn on the pixel grid: a scaled-down larger image would blur the
// body's edges into part-white pixels.
TEST(ProgramResources, SmallestIconIsNotAScaledCopy) {
    const IconPixels icon = load_icon(16);
    ASSERT_EQ(icon.width, 16);
    // Row 9 crosses the body; columns 5 to 10 must be fully white.
    for (int x = 5; x <= 10; ++x) {
        EXPECT_EQ(icon.at(x, 9), white) << "body pixel " << x;
    }
    // Index 2 is red. The tile's red stays low, so red at or above 0x60 would mean white had
    // blended into the pixel.
    EXPECT_LT(icon.at(4, 9)[2], 0x60) << "the tile beside the body has no white in it";
    EXPECT_LT(icon.at(11, 9)[2], 0x60);
}

} // namespace
