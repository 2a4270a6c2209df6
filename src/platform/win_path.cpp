/*
 * Parses Windows path text, held as UTF-16 units, into a prefix kind, a root flag and component
 * spans, and answers WinPath's queries from that parse. Each query parses units_ again; nothing is
 * cached. parse recognises verbatim, device, UNC and drive prefixes, and verbatim paths split only
 * at backslashes and keep "." components. file_name, stem, extension and parent slice the original
 * text by component offsets, so spelling is kept as written. windows_can_hold separately checks a
 * single name against the characters, endings and device names Windows refuses.
 */
#include "platform/win_path.h"

#include "platform/text.h"

#include <algorithm>
#include <vector>

namespace pellary {
namespace {

// Offsets into the unparsed text; the separator that ends a component is not counted in its
// length.
struct Component {
    std::size_t start;
    std::size_t length;
};

struct Parsed {
    PathPrefix kind = PathPrefix::None;
    std::size_t prefix_length = 0;
    bool root = false;          // a separator follows the prefix, or the prefix implies one
    std::size_t body_start = 0; // where the components begin
    bool verbatim = false;
    std::vector<Component> components;
};

bool is_separator(char16_t unit, bool verbatim) {
    return unit == u'\\' || (!verbatim && unit == u'/');
}

bool is_drive_letter(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// The end of the component that starts at `from`.
std::size_t component_end(std::u16string_view units, std::size_t from, bool verbatim) {
    while (from < units.size() && !is_separator(units[from], verbatim)) {
        ++from;
    }
    return from;
}

Parsed parse(std::u16string_view p) {
    Parsed parsed;
    auto starts_with = [&](std::u16string_view head) { return p.substr(0, head.size()) == head; };
    if (starts_with(u"\\\\?\\")) {
        parsed.verbatim = true;
        std::size_t at = 4;
        // The prefix covers server and share. For "\\?\UNC\srv\sh\x", the first component ends at
        // 11 and the second at 14, so prefix_length is 14.
        if (p.substr(at, 4) == u"UNC\\") {
            parsed.kind = PathPrefix::VerbatimUnc;
            at = component_end(p, at + 4, true);
            if (at < p.size()) {
                at = component_end(p, at + 1, true);
            }
        } else if (p.size() >= at + 2 && is_drive_letter(p[at]) && p[at + 1] == u':') {
            parsed.kind = PathPrefix::VerbatimDisk;
            at += 2;
        } else {
            // Any other verbatim path takes its first component, whatever it is, into the prefix.
            parsed.kind = PathPrefix::Verbatim;
            at = component_end(p, at, true);
        }
        parsed.prefix_length = at;
        // Every verbatim prefix counts as rooted, including "\\?\C:" with no separator after it.
        parsed.root = true;
    } else if (starts_with(u"\\\\.\\") || starts_with(u"//./") || starts_with(u"\\\\./") ||
               starts_with(u"//.\\")) {
        parsed.kind = PathPrefix::DeviceNs;
        parsed.prefix_length = component_end(p, 4, false);
        parsed.root = true;
    } else if (p.size() >= 2 && is_separator(p[0], false) && is_separator(p[1], false)) {
        // For "\\srv\sh\dir" the server ends at 5 and the share at 8. Both belong to the prefix,
        // and the body starts at 9.
        parsed.kind = PathPrefix::Unc;
        std::size_t at = component_end(p, 2, false);
        if (at < p.size()) {
            at = component_end(p, at + 1, false);
        }
        parsed.prefix_length = at;
        parsed.root = true;
    } else if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == u':') {
        // A drive alone does not root the path: "C:x" stays relative to that drive's current
        // folder.
        parsed.kind = PathPrefix::Disk;
        parsed.prefix_length = 2;
    }
    std::size_t at = parsed.prefix_length;
    // In a verbatim path a '/' here is part of the first component, not a root.
    if (at < p.size() && is_separator(p[at], parsed.verbatim)) {
        parsed.root = true;
        ++at;
    }
    parsed.body_start = at;
    while (at < p.size()) {
        const std::size_t end = component_end(p, at, parsed.verbatim);
        const std::u16string_view name = p.substr(at, end - at);
        // "." is kept only as the first component of a relative path without a root.
        const bool leading_dot = name == u"." && parsed.components.empty() && !parsed.root &&
                                 parsed.kind == PathPrefix::None;
        // "a/./b" gives a and b, while "./a" keeps its dot. ".." is always kept, since nothing
        // here resolves it.
        if (!name.empty() && (name != u"." || leading_dot || parsed.verbatim)) {
            parsed.components.push_back({at, end - at});
        }
        // Stepping past the separator also steps past the end when none follows, which ends the
        // loop. Runs of separators yield empty names that are skipped.
        at = end + 1;
    }
    return parsed;
}

} // namespace

WinPath WinPath::from_utf8(std::string_view text) {
    return WinPath(to_utf16(text));
}

std::string WinPath::text() const {
    return to_utf8_lossy(units_);
}

PathPrefix WinPath::prefix_kind() const {
    return parse(units_).kind;
}

bool WinPath::has_root() const {
    return parse(units_).root;
}

// Both a prefix and a root are needed: "C:\x" is absolute, but "C:x" and "\x" are not.
bool WinPath::is_absolute() const {
    const Parsed parsed = parse(units_);
    return parsed.kind != PathPrefix::None && parsed.root;
}

std::optional<std::u16string> WinPath::file_name() const {
    const Parsed parsed = parse(units_);
    // Empty components are never stored, so "C:\dir\" gives "dir". A path ending in "." or ".."
    // has no file name.
    if (parsed.components.empty()) {
        return std::nullopt;
    }
    const Component last = parsed.components.back();
    std::u16string name = units_.substr(last.start, last.length);
    if (name == u".." || name == u".") {
        return std::nullopt;
    }
    return name;
}

namespace {

// Where a file name's extension begins: after its last dot, unless that dot is its first
// character or it has none.
std::optional<std::size_t> extension_dot(const std::u16string& name) {
    // ".bashrc" has no extension. "a.tar.gz" splits into stem "a.tar" and extension "gz", and "a."
    // has an empty but present extension.
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0) {
        return std::nullopt;
    }
    return dot;
}

} // namespace

std::optional<std::u16string> WinPath::stem() const {
    auto name = file_name();
    if (!name) {
        return std::nullopt;
    }
    const auto dot = extension_dot(*name);
    return dot ? name->substr(0, *dot) : *name;
}

std::optional<std::u16string> WinPath::extension() const {
    auto name = file_name();
    if (!name) {
        return std::nullopt;
    }
    const auto dot = extension_dot(*name);
    return dot ? std::optional(name->substr(*dot + 1)) : std::nullopt;
}

std::optional<WinPath> WinPath::parent() const {
    const Parsed parsed = parse(units_);
    if (parsed.components.empty()) {
        return std::nullopt;
    }
    // A single component leaves prefix and root as written: "C:\x" gives "C:\", and "x" gives an
    // empty path.
    if (parsed.components.size() == 1) {
        return WinPath(units_.substr(0, parsed.body_start));
    }
    const Component previous = parsed.components[parsed.components.size() - 2];
    // Cuts after the second-to-last component, dropping the separators between: "C:\a\b\" gives
    // "C:\a".
    return WinPath(units_.substr(0, previous.start + previous.length));
}

WinPath WinPath::join(const WinPath& tail) const {
    const Parsed tail_parsed = parse(tail.units_);
    // A tail with any prefix replaces this path entirely.
    if (tail_parsed.kind != PathPrefix::None) {
        return tail;
    }
    if (tail_parsed.root) {
        const Parsed own = parse(units_);
        // A rooted tail keeps only this path's prefix: "C:\a" joined with "\b" gives "C:\b".
        return WinPath(units_.substr(0, own.prefix_length) + tail.units_);
    }
    std::u16string joined = units_;
    const Parsed own = parse(units_);
    // A bare "C:" takes no separator, so joining it with "b" gives the drive-relative "C:b".
    const bool bare_drive = own.kind == PathPrefix::Disk && units_.size() == 2;
    if (!joined.empty() && !is_separator(joined.back(), own.verbatim) && !bare_drive) {
        joined.push_back(u'\\');
    }
    joined += tail.units_;
    return WinPath(std::move(joined));
}

namespace {

char16_t ascii_upper(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool equals_ascii_upper(std::u16string_view text, std::u16string_view upper) {
    return text.size() == upper.size() &&
           std::equal(text.begin(), text.end(), upper.begin(),
                      [](char16_t a, char16_t b) { return ascii_upper(a) == b; });
}

// The name before its first dot, blanks before that dot ignored, is what Windows compares with
// its device names.
bool is_device_name(std::u16string_view name) {
    // Only the part before the first dot counts, with trailing blanks removed, so "nul .txt" is
    // compared as "NUL".
    std::u16string_view base = name.substr(0, name.find(u'.'));
    while (base.ends_with(u' ')) {
        base.remove_suffix(1);
    }
    for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL"}) {
        if (equals_ascii_upper(base, device)) {
            return true;
        }
    }
    if (base.size() != 4 || !(equals_ascii_upper(base.substr(0, 3), u"COM") ||
                              equals_ascii_upper(base.substr(0, 3), u"LPT"))) {
        return false;
    }
    const char16_t digit = base[3];
    // Besides 1 to 9, the superscript digits one, two and three also name COM and LPT devices.
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
}

} // namespace

// Refuses control units below 32, the listed characters, a trailing dot or blank, and device names
// in any ASCII case.
bool windows_can_hold(std::u16string_view name) {
    constexpr std::u16string_view refused = u"<>:\"|?*\\/";
    const bool bad_unit = std::any_of(name.begin(), name.end(), [&](char16_t unit) {
        return unit < 32 || refused.find(unit) != std::u16string_view::npos;
    });
    return !bad_unit && !name.ends_with(u'.') && !name.ends_with(u' ') && !is_device_name(name);
}

} // namespace pellary
