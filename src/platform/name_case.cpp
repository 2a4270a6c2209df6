/*
 * Builds the case-insensitive key of a UTF-16 name by upper-casing each unit on its own. ASCII
 * units are upper-cased by arithmetic, and all others through a binary search of the NTFS upcase
 * mappings.
 */
#include "platform/name_case.h"

#include "platform/upcase_table.h"

#include <algorithm>

namespace pellary {

std::u16string windows_upcase(std::u16string_view name) {
    const auto* begin = ntfs::upcase_mappings;
    const auto* end = begin + ntfs::upcase_mapping_count;
    std::u16string key(name);
    for (char16_t& unit : key) {
        if (unit < 0x80) { // the table maps no other ASCII unit
            if (unit >= u'a' && unit <= u'z') {
                unit = static_cast<char16_t>(unit - (u'a' - u'A'));
            }
            continue;
        }
        // lower_bound needs the mappings sorted by their from unit. A unit that is absent from the
        // table stays unchanged.
        const auto* it =
            std::lower_bound(begin, end, unit, [](const ntfs::UpcaseMapping& m, char16_t value) {
                return m.from < value;
            });
        if (it != end && it->from == unit) {
            unit = it->to;
        }
    }
    return key;
}

} // namespace pellary
