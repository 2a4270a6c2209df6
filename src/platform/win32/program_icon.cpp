/*
 * Loads the program's own icon resource at the system icon size and returns its pixels as an RGBA
 * image. load_program_icon finds the running module, loads the icon and splits it with GetIconInfo
 * into a colour bitmap and a mask bitmap. Each bitmap is read by read_bitmap as top-down 32-bit
 * rows, and finish_icon_pixels then combines the two buffers. The trait structs tell UniqueHandle
 * how to recognise an empty handle of each kind and how to release it.
 */
#include "platform/program_icon.h"

#include "platform/unique_handle.h"
#include "platform/win32/windows_headers.h"

#include <optional>

namespace pellary {
namespace {

struct IconTraits {
    using Native = HICON;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { DestroyIcon(native); }
};

struct BitmapTraits {
    using Native = HBITMAP;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { DeleteObject(native); }
};

struct MemoryDcTraits {
    using Native = HDC;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { DeleteDC(native); }
};

constexpr WORD icon_resource = 32512;

// Copies the bitmap into a buffer of width * height * 4 bytes through a memory DC, which GetDIBits
// needs. For a 32 by 32 icon that is 4096 bytes, one BGRA-ordered 32-bit pixel per entry.
IoResult<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, int width, int height) {
    UniqueHandle<MemoryDcTraits> dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        return std::unexpected(IoError::from_code(GetLastError(), "CreateCompatibleDC"));
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // rows from the top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const int rows = GetDIBits(dc.get(), bitmap, 0, static_cast<UINT>(height), pixels.data(), &info,
                               DIB_RGB_COLORS);
    // GetDIBits returns 0 on failure, so this one check covers both a failed call and a short
    // read.
    if (rows < height) {
        return std::unexpected(IoError::with_text("GetDIBits read fewer rows than the icon has"));
    }
    return pixels;
}

} // namespace

IoResult<RgbaImage> load_program_icon() {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    // A metric of 0 or less falls back to 32 units, so the buffer sizes and the returned
    // dimensions are never zero or negative.
    width = width < 1 ? 32 : width;
    height = height < 1 ? 32 : height;
    HMODULE module = GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return std::unexpected(IoError::from_code(GetLastError(), "GetModuleHandleW"));
    }
    // Loads the resource with this id from the executable's own module, at the size just chosen.
    UniqueHandle<IconTraits> icon(static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON, width, height, 0)));
    if (!icon) {
        return std::unexpected(IoError::from_code(GetLastError(), "LoadImageW"));
    }
    ICONINFO parts{};
    if (!GetIconInfo(icon.get(), &parts)) {
        return std::unexpected(IoError::from_code(GetLastError(), "GetIconInfo"));
    }
    // GetIconInfo hands over both bitmaps. Wrapping them at once frees them on every return below,
    // including the monochrome one.
    UniqueHandle<BitmapTraits> colour(parts.hbmColor);
    UniqueHandle<BitmapTraits> mask(parts.hbmMask);
    if (!colour) {
        return std::unexpected(IoError::with_text("monochrome icons are not supported"));
    }
    auto pixels = read_bitmap(colour.get(), width, height);
    if (!pixels) {
        return std::unexpected(pixels.error());
    }
    std::optional<std::vector<std::uint8_t>> mask_pixels;
    // A missing or unreadable mask does not fail the load; finish_icon_pixels is then given
    // nullptr.
    if (mask) {
        if (auto read = read_bitmap(mask.get(), width, height)) {
            mask_pixels = std::move(*read);
        }
    }
    finish_icon_pixels(*pixels, mask_pixels ? &*mask_pixels : nullptr);
    return RgbaImage{std::move(*pixels), static_cast<std::uint32_t>(width),
                     static_cast<std::uint32_t>(height)};
}

} // namespace pellary
