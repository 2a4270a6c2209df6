// Pairs of names that Windows tells apart, or not, by the upcase table of an NTFS volume, and a
// check of how a move into the vault treats each pair wherever two names meet.
#pragma once

#include "platform/win_path.h"
#include "support/test_support.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellary::testing {

struct NamePair {
    const char* label;
    const char* first; // UTF-8
    const char* second;
    bool alike; // a Windows folder holds one of them only
};

extern const std::vector<NamePair> name_pairs;

// A move of the chosen items into the vault: its error text, none when everything moved.
using MoveChosen = std::function<std::optional<std::string>(const std::vector<WinPath>&)>;

// For every pair, items written below `source` (relative to `folder`) meet in the vault whose
// root is `vault`: both names inside one chosen folder, as two chosen items, and the second as a
// chosen item against the first already in the vault. Names alike are refused before anything
// moves, by the later one (in ordinal order inside a folder, the second item otherwise), leaving
// the items and the vault as they were; names Windows tells apart both arrive, and are removed
// from the vault again. Where the file system under Wine cannot hold both names or compares them
// by a rule of its own, those cases are left out and the test is marked skipped with their names.
void expect_pairs_moved_as_windows_does(const TempFolder& folder, const std::string& source,
                                        const WinPath& vault, const MoveChosen& move);

} // namespace pellary::testing
