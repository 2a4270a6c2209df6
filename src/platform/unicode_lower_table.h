// Tables for Unicode's default lower-case mapping (generated; see tools/gen_unicode_lower.py).
#pragma once

#include <cstddef>

namespace pellary::unicode {

struct LowerMapping {
    char32_t from;
    char32_t to[3]; // up to three code points; unused ones are 0
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const LowerMapping lower_mappings[];
extern const std::size_t lower_mapping_count;
extern const CodeRange cased_ranges[];
extern const std::size_t cased_range_count;
extern const CodeRange case_ignorable_ranges[];
extern const std::size_t case_ignorable_range_count;

} // namespace pellary::unicode
