// A Windows path, and the Windows rules for taking it apart and putting it together.
//
// A WinPath holds UTF-16 code units exactly as Windows would hand them over; they need not be
// valid Unicode. Its text (for messages, JSON and comparisons) is the lossy UTF-8 conversion in
// which an unpaired surrogate reads as U+FFFD. The rules are pure and portable, the same on both
// targets:
//   - a prefix: a drive ("C:"), UNC ("\\server\share"), device ("\\.\name") or verbatim
//     ("\\?\C:", "\\?\UNC\server\share", "\\?\name") form;
//   - a root: the separator after the prefix (implicit for every prefix but a drive);
//   - components separated by "\" or "/" (only "\" inside a verbatim path), where empty and "."
//     components are skipped.
// A path is absolute when it has a prefix and a root. The file name is the last component
// unless that is ".."; the parent is the path without its last component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellary {

enum class PathPrefix { None, Disk, Unc, DeviceNs, Verbatim, VerbatimUnc, VerbatimDisk };

class WinPath {
public:
    WinPath() = default;
    explicit WinPath(std::u16string units) : units_(std::move(units)) {}
    [[nodiscard]] static WinPath from_utf8(std::string_view text);

    [[nodiscard]] const std::u16string& units() const { return units_; }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const { return units_.empty(); }
    // Windows reads a path only up to a NUL, so such a path would name another item than its
    // whole text does: the platform layer refuses it with error_invalid_name.
    [[nodiscard]] bool holds_nul() const { return units_.find(u'\0') != std::u16string::npos; }

    [[nodiscard]] PathPrefix prefix_kind() const;
    [[nodiscard]] bool has_root() const;
    [[nodiscard]] bool is_absolute() const;
    [[nodiscard]] std::optional<std::u16string> file_name() const;
    [[nodiscard]] std::optional<std::u16string> stem() const;
    [[nodiscard]] std::optional<std::u16string> extension() const;
    [[nodiscard]] std::optional<WinPath> parent() const;

    // `tail` appended by Windows rules: an absolute tail replaces this path; a tail that starts
    // with a separator keeps only this path's prefix; otherwise a separator joins the two.
    [[nodiscard]] WinPath join(const WinPath& tail) const;
    [[nodiscard]] WinPath join(std::u16string_view tail) const {
        return join(WinPath(std::u16string(tail)));
    }

    friend bool operator==(const WinPath&, const WinPath&) = default;

private:
    std::u16string units_;
};

// True when Windows can hold `name` as the name of a file or folder under that very name. It
// cannot hold a separator, the characters < > : " | ? *, a control character, or a trailing dot
// or space (Windows drops them, naming another item); nor a device name: CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9 (also with the digits written ¹ ² ³), in any case, alone or before
// an extension ("aux.txt"), which Windows opens as the device.
[[nodiscard]] bool windows_can_hold(std::u16string_view name);

} // namespace pellary
