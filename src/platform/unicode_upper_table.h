// The table of the simple upper-case mapping in the Basic Multilingual Plane, by which Windows
// compares names ignoring case (generated; see tools/gen_unicode_upper.py).
#pragma once

#include <cstddef>

namespace pellary::unicode {

struct UpperMapping {
    char16_t from;
    char16_t to;
};

extern const UpperMapping upper_mappings[]; // ordered by `from`
extern const std::size_t upper_mapping_count;

} // namespace pellary::unicode
