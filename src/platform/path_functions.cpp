#include "platform/path_functions.h"

#include "platform/text.h"
#include "platform/unicode_lower_table.h"
#include "platform/unicode_upper_table.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <vector>

namespace pellary {
namespace {

bool in_ranges(char32_t c, const unicode::CodeRange* ranges, std::size_t count) {
    const auto* end = ranges + count;
    const auto* it =
        std::upper_bound(ranges, end, c, [](char32_t value, const unicode::CodeRange& range) {
            return value < range.first;
        });
    return it != ranges && c <= (it - 1)->last;
}

bool is_cased(char32_t c) {
    return in_ranges(c, unicode::cased_ranges, unicode::cased_range_count);
}
bool is_case_ignorable(char32_t c) {
    return in_ranges(c, unicode::case_ignorable_ranges, unicode::case_ignorable_range_count);
}

const unicode::LowerMapping* lower_mapping(char32_t c) {
    const auto* begin = unicode::lower_mappings;
    const auto* end = begin + unicode::lower_mapping_count;
    const auto* it =
        std::lower_bound(begin, end, c, [](const unicode::LowerMapping& m, char32_t value) {
            return m.from < value;
        });
    return it != end && it->from == c ? it : nullptr;
}

// Final_Sigma: a capital sigma preceded by a cased letter and not followed by one, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t at) {
    std::size_t before = at;
    bool cased_before = false;
    while (before > 0) {
        const char32_t c = text[--before];
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
    }
    if (!cased_before) {
        return false;
    }
    for (std::size_t after = at + 1; after < text.size(); ++after) {
        if (!is_case_ignorable(text[after])) {
            return !is_cased(text[after]);
        }
    }
    return true;
}

bool ascii_iequal(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto lower = [](char16_t c) {
                   return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
               };
               return lower(x) == lower(y);
           });
}

} // namespace

WinPath strip_verbatim_prefix(const WinPath& path) {
    // On the units, not the text: a path that is not valid Unicode must still name its own file.
    const std::u16string_view units = path.units();
    if (units.starts_with(u"\\\\?\\UNC\\")) {
        return WinPath(u"\\\\" + std::u16string(units.substr(8)));
    }
    if (units.starts_with(u"\\\\?\\")) {
        return WinPath(std::u16string(units.substr(4)));
    }
    return path;
}

IoResult<WinPath> resolve_final_path(const WinPath& path) {
    auto file = open_anything(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto final_path = final_path_of(*file);
    if (!final_path) {
        return std::unexpected(
            IoError::from_code(win::error_path_not_found, "GetFinalPathNameByHandleW"));
    }
    return strip_verbatim_prefix(*final_path);
}

std::optional<WinPath> real_location(const WinPath& path) {
    auto resolved = resolve_final_path(path);
    return resolved ? std::optional(*resolved) : std::nullopt;
}

WinPath normalize_path(const WinPath& path) {
    WinPath candidate = path;
    if (!path.is_absolute()) {
        if (auto current = current_directory()) {
            candidate = current->join(path);
        }
    }
    if (auto resolved = real_location(candidate)) {
        return *resolved;
    }
    auto parent = candidate.parent();
    auto name = candidate.file_name();
    if (parent && name && !parent->empty()) {
        if (auto resolved_parent = real_location(*parent)) {
            return resolved_parent->join(*name);
        }
    }
    return strip_verbatim_prefix(candidate);
}

std::string to_lower_full(std::string_view utf8) {
    std::vector<char32_t> code_points;
    for (std::size_t pos = 0; pos < utf8.size();) {
        code_points.push_back(next_code_point(utf8, pos));
    }
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        if (c == U'\u03A3') {
            append_utf8(out, is_final_sigma(code_points, i) ? U'\u03C2' : U'\u03C3');
        } else if (const auto* mapping = lower_mapping(c)) {
            for (char32_t lowered : mapping->to) {
                if (lowered != 0) {
                    append_utf8(out, lowered);
                }
            }
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::u16string windows_upcase(std::u16string_view name) {
    const auto* begin = unicode::upper_mappings;
    const auto* end = begin + unicode::upper_mapping_count;
    std::u16string key(name);
    for (char16_t& unit : key) {
        const auto* it =
            std::lower_bound(begin, end, unit, [](const unicode::UpperMapping& m, char16_t value) {
                return m.from < value;
            });
        if (it != end && it->from == unit) {
            unit = it->to;
        }
    }
    return key;
}

std::string path_key(const WinPath& path) {
    std::string text = path.text();
    std::replace(text.begin(), text.end(), '/', '\\');
    return to_lower_full(text);
}

bool same_path(const WinPath& a, const WinPath& b) {
    return to_lower_full(a.text()) == to_lower_full(b.text());
}

bool has_vhdx_extension(const WinPath& path) {
    auto extension = path.extension();
    return extension && ascii_iequal(*extension, u"vhdx");
}

IoError link_check_error(const WinPath& path, std::string_view reason) {
    std::string text = "\"" + path.text() + "\" ";
    text += reason;
    text += ".";
    return IoError::with_text(std::move(text), win::error_access_denied,
                              IoError::Mark::LinkRefusal);
}

std::optional<WinPath> final_path_of(const File& file) {
    std::u16string buffer(512, u'\0');
    for (;;) {
        const std::uint32_t result = get_final_path_name(file, buffer);
        if (result == 0) {
            return std::nullopt;
        }
        if (result < buffer.size()) {
            buffer.resize(result);
            return WinPath(std::move(buffer));
        }
        buffer.assign(static_cast<std::size_t>(result) + 1, u'\0');
    }
}

IoResult<File> open_without_links(const WinPath& path, const std::optional<WinPath>& expected,
                                  OpenKind kind, DeleteAccess delete_access) {
    const std::uint32_t access =
        win::file_generic_read | (delete_access == DeleteAccess::Yes ? win::delete_access : 0u);
    const std::uint32_t share = kind == OpenKind::File
                                    ? win::file_share_read
                                    : win::file_share_read | win::file_share_write;
    const std::uint32_t flags =
        win::file_flag_open_reparse_point |
        (kind == OpenKind::Directory ? win::file_flag_backup_semantics : 0u);
    auto file = create_file(path, access, share, win::open_existing, flags);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    if ((information->attributes & win::file_attribute_reparse_point) != 0) {
        if (auto tag = get_reparse_tag(*file); !tag) {
            return std::unexpected(tag.error());
        }
        return std::unexpected(link_check_error(path, link_reasons::is_link));
    }
    const bool is_folder = (information->attributes & win::file_attribute_directory) != 0;
    if (is_folder != (kind == OpenKind::Directory)) {
        return std::unexpected(link_check_error(path, link_reasons::changed));
    }
    if (!expected) {
        return file;
    }
    const WinPath final_path = strip_verbatim_prefix(final_path_of(*file).value_or(WinPath()));
    if (!same_path(final_path, *expected)) {
        return std::unexpected(link_check_error(path, link_reasons::reached_through_link));
    }
    return file;
}

} // namespace pellary
