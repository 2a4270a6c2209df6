// The upcase table of an NTFS volume, by which Windows compares names ignoring case: each UTF-16
// unit that it maps to another one, and that one (generated; see tools/gen_upcase_table.py).
#pragma once

#include <cstddef>

namespace pellary::ntfs {

struct UpcaseMapping {
    char16_t from;
    char16_t to;
};

extern const UpcaseMapping upcase_mappings[]; // ordered by `from`
extern const std::size_t upcase_mapping_count;

} // namespace pellary::ntfs
