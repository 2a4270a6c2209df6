// How the linux layer finds a stored name that only the case tells apart, with and without an
// index held for the folder.
#include "platform/folder_name_index.h"
#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/prefix.h"
#endif

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace pellary {
namespace {

using testing::TempFolder;

#ifndef _WIN32
// The host name that a Windows path below the folder leads to.
std::string found(const TempFolder& folder, const std::string& relative) {
    auto host = posix::host_path_of(folder.win(relative));
    EXPECT_TRUE(host.has_value());
    return host ? std::filesystem::path(*host).filename().string() : std::string();
}
#endif

TEST(FolderNameIndex, FindsStoredNamesByTheWindowsRuleWithOrWithoutIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows file system finds names itself";
#else
    TempFolder folder;
    for (const char* name : {"\u00C4pfel.txt", "\u0131.txt", "\u039F\u0394\u039F\u03A3", "\u01C5",
                             "\u212A", "caf\xE9"}) {
        folder.write(std::string("f/") + name, "x");
    }
    const std::pair<const char*, const char*> rows[] = {
        {"\u00E4pfel.txt", "\u00C4pfel.txt"},
        {"\u00C4PFEL.TXT", "\u00C4pfel.txt"},
        {"\u03BF\u03B4\u03BF\u03C3", "\u039F\u0394\u039F\u03A3"},
        {"I.txt", "I.txt"},                                       // not the dotless i
        {"\u03BF\u03B4\u03BF\u03C2", "\u03BF\u03B4\u03BF\u03C2"}, // nor a final sigma
        {"\u01C6", "\u01C6"},                                     // title case is not small dz
        {"k", "k"},                                               // nor is the Kelvin sign k
        {"caf\u00C9", "caf\u00C9"}, // a host name that is not UTF-8 has no Windows name
    };
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with an index" : "without an index");
        std::optional<FolderNameIndex> index;
        if (indexed) {
            index.emplace(folder.win("f"));
        }
        for (const auto& [asked, stored] : rows) {
            EXPECT_EQ(found(folder, std::string("f/") + asked), stored) << asked;
        }
    }
#endif
}

// Other programs change the folder while the index is held (and another folder's beside it): each
// look-up answers as the folder is then, never by a name that is gone or another folder's.
TEST(FolderNameIndex, FollowsEveryChangeMadeInItsFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows file system finds names itself";
#else
    TempFolder folder;
    std::filesystem::create_directories(folder.host("f/h"));
    const FolderNameIndex index(folder.win("f"));
    const FolderNameIndex inner(folder.win("f/h"));
    EXPECT_EQ(found(folder, "f/\u00E4pfel.txt"), "\u00E4pfel.txt");
    EXPECT_EQ(found(folder, "f/h/\u00E4pfel.txt"), "\u00E4pfel.txt");
    const auto in_shell = [&](const std::string& command) {
        const auto ran = testing::run_command("cd '" + folder.host().string() + "' && " + command);
        ASSERT_EQ(ran.exit_code, 0) << command << ": " << ran.output;
    };
    in_shell("touch 'f/\u00C4PFEL.TXT' f/h/Quitte");
    EXPECT_EQ(found(folder, "f/\u00E4pfel.txt"), "\u00C4PFEL.TXT");
    EXPECT_EQ(found(folder, "f/h/\u00E4pfel.txt"), "\u00E4pfel.txt");
    EXPECT_EQ(found(folder, "f/h/QUITTE"), "Quitte");
    EXPECT_EQ(found(folder, "f/quitte"), "quitte");
    in_shell("mv 'f/\u00C4PFEL.TXT' f/Birne");
    EXPECT_EQ(found(folder, "f/\u00E4pfel.txt"), "\u00E4pfel.txt");
    EXPECT_EQ(found(folder, "f/BIRNE"), "Birne");
    in_shell("mv f/Birne g-Birne && mv g-Birne f/BIRNE");
    EXPECT_EQ(found(folder, "f/birne"), "BIRNE");
    in_shell("rm f/BIRNE");
    EXPECT_EQ(found(folder, "f/birne"), "birne");
    // The folder moves away and another takes its place: its own names are found there, and the
    // index goes on serving the folder it was made for.
    in_shell(
        "rm f/h/Quitte && rmdir f/h && mv f g && mkdir f && touch 'f/\u00C4pfel.txt' g/Zitrone");
    EXPECT_EQ(found(folder, "f/\u00E4pfel.txt"), "\u00C4pfel.txt");
    EXPECT_EQ(found(folder, "g/ZITRONE"), "Zitrone");
    in_shell("rm g/Zitrone && rmdir g");
    EXPECT_EQ(found(folder, "f/\u00E4PFEL.txt"), "\u00C4pfel.txt");
#endif
}

} // namespace
} // namespace pellary
