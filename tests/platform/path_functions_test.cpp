#include "platform/path_functions.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace pellary {
namespace {

using testing::TempFolder;

TEST(PathFunctions, StripVerbatimPrefixKeepsTheUnitsRaw) {
    // An unpaired surrogate must survive: its text would name another file.
    const std::u16string lone(1, char16_t(0xD800));
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"\\\\?\\C:\\a", u"C:\\a"},
        {u"\\\\?\\UNC\\srv\\sh\\a", u"\\\\srv\\sh\\a"},
        {u"\\\\?\\unc\\srv\\sh", u"unc\\srv\\sh"},
        {u"\\\\.\\C:\\a", u"\\\\.\\C:\\a"},
        {u"C:\\a", u"C:\\a"},
        {u"\\\\?\\C:\\v\\a" + lone + u".vhdx", u"C:\\v\\a" + lone + u".vhdx"},
        {u"\\\\?\\UNC\\srv\\sh\\" + lone, u"\\\\srv\\sh\\" + lone},
        {u"C:\\" + lone, u"C:\\" + lone},
    };
    for (const auto& [input, output] : rows) {
        EXPECT_EQ(strip_verbatim_prefix(WinPath(input)), WinPath(output)) << WinPath(input).text();
    }
}

TEST(PathFunctions, KeysAndComparisonsIgnoreCaseAsWindowsComparesNames) {
    EXPECT_EQ(path_key(WinPath::from_utf8("C:/Users/\xC3\xA4nna/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83")),
              u"C:\\USERS\\\u00C4NNA\\\u039F\u0394\u039F\u03A3");
    EXPECT_EQ(path_key(WinPath::from_utf8("x:\\")), u"X:\\");

    const struct {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"C:\\Data", "c:\\DATA", true},
        {"C:\\Data", "C:\\Data\\", false},
        {"C:/Data", "C:\\Data", false},
        {"C:\\\xC3\x84", "c:\\\xC3\xA4", true},
        {"C:\\\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "C:\\\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", true},
        {"C:\\\xE2\x84\xAA", "C:\\k", false},        // the Kelvin sign
        {"C:\\\xC3\x9F", "C:\\\xE1\xBA\x9E", false}, // sharp s, capital sharp s
    };
    for (const auto& row : rows) {
        EXPECT_EQ(same_path(WinPath::from_utf8(row.a), WinPath::from_utf8(row.b)), row.same)
            << row.a << " " << row.b;
    }
}

TEST(PathFunctions, VhdxExtensionInAnyAsciiCase) {
    const std::pair<const char*, bool> rows[] = {
        {"vault.VHDX", true},
        {"C:\\a\\vault.vhdx", true},
        {"vault.vhdx.bak", false},
        {"vault.vhd", false},
        {".vhdx", false},
        {"vault", false},
        {"..", false},
        {"C:\\", false},
        {"vault.vhdx ", false},
        {"vault.v\xC4\xA5"
         "dx",
         false},
    };
    for (const auto& [path, expected] : rows) {
        EXPECT_EQ(has_vhdx_extension(WinPath::from_utf8(path)), expected) << path;
    }
}

struct OpenRow {
    const char* path;
    OpenKind kind;
    std::optional<const char*> expected; // relative expected final path
    std::optional<std::string_view> refusal;
    std::uint32_t os_code;
};

class OpenWithoutLinks : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.write("real/file.txt", "x");
        std::filesystem::create_directories(folder_.host("real/sub"));
    }

    // Symbolic links to a file and a folder, and a broken one.
    bool make_links() {
#ifdef _WIN32
        return false; // Wine lacks CreateSymbolicLinkW
#else
        std::filesystem::create_symlink(folder_.host("real/file.txt"), folder_.host("file-link"));
        std::filesystem::create_directory_symlink(folder_.host("real"), folder_.host("dir-link"));
        std::filesystem::create_symlink(folder_.host("nowhere"), folder_.host("broken-link"));
        return true;
#endif
    }

    void check(const std::vector<OpenRow>& rows) {
        for (const OpenRow& row : rows) {
            SCOPED_TRACE(row.path);
            const std::size_t handles_before = testing::open_handle_count();
            const WinPath path = folder_.win(row.path);
            std::optional<WinPath> expected;
            if (row.expected) {
                expected = folder_.win(*row.expected);
            }
            auto opened = open_without_links(path, expected, row.kind, DeleteAccess::No);
            if (!row.refusal && row.os_code == 0) {
                EXPECT_OK(opened);
                continue;
            }
            ASSERT_FALSE(opened);
            if (row.refusal) {
                EXPECT_TRUE(opened.error().is_link_refusal());
                EXPECT_EQ(opened.error().text(),
                          "\"" + path.text() + "\" " + std::string(*row.refusal) + ".");
            } else {
                EXPECT_FALSE(opened.error().is_link_refusal());
                EXPECT_EQ(opened.error().code(), row.os_code);
            }
            EXPECT_EQ(testing::open_handle_count(), handles_before);
        }
    }

    TempFolder folder_;
};

TEST_F(OpenWithoutLinks, OpensWhatIsThereAndRefusesKindChangesLeavingNothingOpen) {
    check({
        {"real/file.txt", OpenKind::File, std::nullopt, std::nullopt, 0},
        {"real/file.txt", OpenKind::SharedFile, "real/file.txt", std::nullopt, 0},
        {"real/sub", OpenKind::Directory, "real/sub", std::nullopt, 0},
        {"real/file.txt", OpenKind::Directory, std::nullopt, link_reasons::changed, 0},
        {"real/sub", OpenKind::File, std::nullopt, std::nullopt, win::error_access_denied},
        {"real/file.txt", OpenKind::File, "real/other.txt", link_reasons::reached_through_link, 0},
        {"missing.txt", OpenKind::File, std::nullopt, std::nullopt, win::error_file_not_found},
        {"missing/file.txt", OpenKind::File, std::nullopt, std::nullopt, win::error_path_not_found},
    });
}

TEST_F(OpenWithoutLinks, RefusesLinksAndPathsThroughThemLeavingNothingOpen) {
    if (!make_links()) {
        GTEST_SKIP() << "making symbolic links needs CreateSymbolicLinkW, which Wine lacks";
    }
    check({
        {"file-link", OpenKind::File, std::nullopt, link_reasons::is_link, 0},
        {"dir-link", OpenKind::Directory, std::nullopt, link_reasons::is_link, 0},
        {"broken-link", OpenKind::File, std::nullopt, link_reasons::is_link, 0},
        {"dir-link/file.txt", OpenKind::File, "dir-link/file.txt",
         link_reasons::reached_through_link, 0},
        {"dir-link/file.txt", OpenKind::File, std::nullopt, std::nullopt, 0},
    });
}

TEST_F(OpenWithoutLinks, ReadsALongFinalPathWhole) {
    std::string relative = "real";
    while (relative.size() < 700) {
        relative += "/a-rather-long-folder-name";
    }
    std::filesystem::create_directories(folder_.host(relative));
    folder_.write(relative + "/file.txt", "x");
    const WinPath path = folder_.win(relative + "/file.txt");
    ASSERT_GT(path.units().size(), 600u);
    if (testing::running_under_wine()) {
        GTEST_SKIP() << "Wine's GetFinalPathNameByHandleW fails for paths longer than MAX_PATH";
    }
    EXPECT_OK(open_without_links(path, path, OpenKind::File, DeleteAccess::Yes));
}

TEST_F(OpenWithoutLinks, HoldsOffDeletionWhileOpen) {
    auto opened = open_without_links(folder_.win("real/file.txt"), std::nullopt, OpenKind::File,
                                     DeleteAccess::Yes);
    ASSERT_OK(opened);
    EXPECT_EQ(delete_file(folder_.win("real/file.txt")).error().code(),
              win::error_sharing_violation);
}

TEST(NormalizePath, ResolvesExistingItemsAndKeepsNewNames) {
    TempFolder folder;
    folder.write("Work/Vault.vhdx", "x");
    EXPECT_EQ(normalize_path(folder.win("work/VAULT.vhdx")).text(),
              folder.win("Work/Vault.vhdx").text());
    EXPECT_EQ(normalize_path(folder.win("work/New.vhdx")).text(),
              folder.win("Work/New.vhdx").text());
    EXPECT_EQ(normalize_path(folder.win("missing/New.vhdx")).text(),
              folder.win("missing/New.vhdx").text());
#ifndef _WIN32
    std::filesystem::create_directory_symlink(folder.host("Work"), folder.host("Link"));
    EXPECT_EQ(normalize_path(folder.win("Link/Vault.vhdx")).text(),
              folder.win("Work/Vault.vhdx").text());
    EXPECT_EQ(normalize_path(folder.win("Link/new.vhdx")).text(),
              folder.win("Work/new.vhdx").text());
#endif
}

} // namespace
} // namespace pellary
