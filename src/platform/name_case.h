// How Windows tells names apart ignoring case, the one rule by which this program compares names
// and paths on both targets.
//
// An NTFS volume upper-cases each UTF-16 unit of a name through its upcase table (the table that
// mkntfs writes, as Windows 7 and later do) and compares the results unit by unit: two names are
// alike only when they have as many units and each pair upper-cases to the same unit. Nothing is
// folded further: "ß" and "ẞ", "K" (the Kelvin sign) and "k", "ı" and "I", "ς" and "σ" stay apart,
// and the units of a surrogate pair stay as they are. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pellary {

// The key of a name or path by that rule: two texts are alike exactly when their keys are equal.
[[nodiscard]] std::u16string windows_upcase(std::u16string_view name);

} // namespace pellary
