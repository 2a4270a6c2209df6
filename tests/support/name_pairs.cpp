/*
 * Moves each name pair into a vault through the given move in three ways: both names in one
 * folder, one item from each of two folders, and one name already in the vault. For each pair,
 * either the move is refused with the clash message and sources and vault are left as they were,
 * or both names end up side by side. Items a move brought in are removed, so the vault's listing
 * matches the one taken before each pair. Under Wine, a probe shows whether the host decides a
 * pair by its own rule; those pairs skip the later cases, and the test ends skipped, naming them.
 */
#include "support/name_pairs.h"

#include "platform/directory_listing.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace pellary::testing {

// A true last field marks a pair that the move must refuse as one name.
const std::vector<NamePair> name_pairs = {
    {"dotless i", "\u0131.txt", "I.txt", false},
    {"final sigma", "\u03C2.txt", "\u03C3.txt", false},
    {"micro sign", "\u00B5.txt", "\u03BC.txt", false},
    {"long s", "\u017F.txt", "s.txt", false},
    {"title-case dz", "\u01C5.txt", "\u01C6.txt", false},
    {"Georgian Mtavruli", "\u10D0.txt", "\u1C90.txt", false},
    {"Georgian Asomtavruli", "\u2D00.txt", "\u10A0.txt", true},
    {"Kelvin sign", "\u212A.txt", "k.txt", false},
    {"capital sharp s", "\u00DF.txt", "\u1E9E.txt", false},
    {"Greek word", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3", true},
    {"umlaut", "\u00C4pfel.txt", "\u00E4pfel.txt", true},
};

namespace {

// The exact message a refused move is expected to return.
std::string clash(const std::string& name) {
    return "More than one item would be named \"" + name + "\" in Pellary.";
}

// The names in a folder, as the program lists them.
std::set<std::string> names_in(const WinPath& folder) {
    // A folder that cannot be listed gives an empty set.
    std::set<std::string> names;
    auto listing = DirectoryListing::open(folder);
    if (!listing) {
        return names;
    }
    // The loop ends when next() gives no value or a null entry.
    for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
        if (!is_dot_entry((*entry)->name)) {
            names.insert(WinPath((*entry)->name).text());
        }
    }
    return names;
}

std::string read_file_at(const WinPath& path) {
    // An empty string stands for a file that cannot be opened or read.
    auto file = create_file(path, win::generic_read, win::file_share_read, win::open_existing, 0);
    return file ? read_to_end(*file).value_or("") : "";
}

void write_file_at(const WinPath& path, std::string_view content) {
    // create_new fails if the name already exists.
    auto file = create_file(path, win::generic_write, 0, win::create_new, 0);
    ASSERT_OK(file);
    ASSERT_OK(write_all(*file, std::as_bytes(std::span(content.data(), content.size()))));
}

// Removes what a move brought into the vault, so that the next pair finds it as it was.
void remove_moved(const WinPath& vault, const std::vector<std::string>& names) {
    // A folder is emptied of its direct entries and then removed.
    for (const std::string& name : names) {
        const WinPath path = vault.join(WinPath::from_utf8(name));
        const auto attributes = get_file_attributes(path);
        ASSERT_OK(attributes);
        if ((*attributes & win::file_attribute_directory) == 0) {
            EXPECT_OK(delete_file(path));
            continue;
        }
        for (const std::string& inside : names_in(path)) {
            EXPECT_OK(delete_file(path.join(WinPath::from_utf8(inside))));
        }
        EXPECT_OK(remove_directory(path));
    }
}

} // namespace

void expect_pairs_moved_as_windows_does(const TempFolder& folder, const std::string& source,
                                        const WinPath& vault, const MoveChosen& move) {
    std::vector<std::string> left_out;
    int row = 0;
    for (const NamePair& pair : name_pairs) {
        SCOPED_TRACE(pair.label);
        const std::string first = pair.first;
        const std::string second = pair.second;
        // Each pair works under its own numbered folder, so files from an earlier pair never meet
        // it.
        const std::string base = source + "/" + std::to_string(++row);
        const std::set<std::string> in_vault = names_in(vault);

        // The file system under Wine finds a name by a rule of its own.
        folder.write(base + "/probe/" + first, "probe");
        // The pair follows the host's own rule when the existence of the second name, after only
        // the first was written, disagrees with alike.
        const bool own_rule =
            running_under_wine() && folder.exists(base + "/probe/" + second) != pair.alike;

        folder.write(base + "/in/" + first, "first");
        folder.write(base + "/in/" + second, "second");
        // If the host kept only one file for the two names, this case cannot be tested on it.
        if (read_tree(folder.host(base + "/in")).size() != 2) {
            left_out.push_back(std::string(pair.label) + " in one folder");
        } else if (pair.alike) {
            // The message names whichever name sorts later in UTF-16. Example for the umlaut pair:
            // ä (U+00E4) sorts after Ä (U+00C4).
            const std::string later = to_utf8_lossy(std::max(to_utf16(first), to_utf16(second)));
            EXPECT_EQ(move({folder.win(base + "/in")}), clash("in\\" + later));
            EXPECT_EQ(read_tree(folder.host(base + "/in")).size(), 2u);
            EXPECT_EQ(names_in(vault), in_vault);
        } else {
            EXPECT_EQ(move({folder.win(base + "/in")}), std::nullopt);
            EXPECT_EQ(names_in(vault.join(u"in")), (std::set{first, second}));
            remove_moved(vault, {"in"});
        }
        if (own_rule) {
            left_out.push_back(std::string(pair.label) + " as items");
            continue;
        }

        folder.write(base + "/a/" + first, "first");
        folder.write(base + "/b/" + second, "second");
        const auto between =
            move({folder.win(base + "/a/" + first), folder.win(base + "/b/" + second)});
        if (pair.alike) {
            // The message names the second item of the selection, and the first item must stay
            // behind in its folder.
            EXPECT_EQ(between, clash(second));
            EXPECT_EQ(read_tree(folder.host(base + "/a")).size(), 1u);
            EXPECT_EQ(names_in(vault), in_vault);
        } else {
            EXPECT_EQ(between, std::nullopt);
            EXPECT_EQ(read_file_at(vault.join(WinPath::from_utf8(first))), "first");
            EXPECT_EQ(read_file_at(vault.join(WinPath::from_utf8(second))), "second");
            remove_moved(vault, {first, second});
        }

        // The first name is written straight into the vault; then the second is moved in against
        // it.
        write_file_at(vault.join(WinPath::from_utf8(first)), "already in the vault");
        folder.write(base + "/c/" + second, "second");
        const auto against = move({folder.win(base + "/c/" + second)});
        // Whatever the outcome, the file already in the vault keeps its content.
        EXPECT_EQ(read_file_at(vault.join(WinPath::from_utf8(first))), "already in the vault");
        if (pair.alike) {
            EXPECT_EQ(against, clash(second));
            EXPECT_EQ(folder.read(base + "/c/" + second), "second");
            remove_moved(vault, {first});
        } else {
            EXPECT_EQ(against, std::nullopt);
            EXPECT_EQ(read_file_at(vault.join(WinPath::from_utf8(second))), "second");
            remove_moved(vault, {first, second});
        }
        // After each pair the vault must hold exactly what it held before.
        EXPECT_EQ(names_in(vault), in_vault);
    }
    if (!left_out.empty()) {
        std::string names;
        for (const std::string& name : left_out) {
            names += (names.empty() ? "" : ", ") + name;
        }
        GTEST_SKIP() << "Wine's file system cannot hold both names or compares them by a rule "
                        "of its own: left out "
                     << names;
    }
}

} // namespace pellary::testing
