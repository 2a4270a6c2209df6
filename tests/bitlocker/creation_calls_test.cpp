// The platform calls vault creation makes: the empty virtual disk (read back by qemu-img and by
// the image inspection), the session's account, and the rename and delete through a handle.
#include "platform/file_disposition.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/session_info.h"
#include "platform/virtual_disk.h"
#include "platform/win_constants.h"
#include "support/test_support.h"
#include "vhdx/byte_source.h"
#include "vhdx/vault_file.h"
#include "vhdx/vhdx_reader.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellary {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

// Under Wine the call reaches the prefix's stand-in virtdisk.dll, which takes only what the
// program is meant to pass.
class VirtualDisk : public ::testing::Test {
protected:
    // The layout the program's own reader finds in the image.
    VaultResult<VirtualDiskReader> layout(const WinPath& path) {
        auto file =
            create_file(path, win::generic_read, win::file_share_read, win::open_existing, 0);
        EXPECT_OK(file);
        FileSource source(*file);
        return read_vhdx_layout(source);
    }

    testing::TempFolder temp_;
};

TEST_F(VirtualDisk, EmptyDynamicImageOfTheVaultsSize) {
    const WinPath path = temp_.win("v.vhdx");
    ASSERT_OK(create_virtual_disk(path, 100 * GiB, 512));

    const auto reader = layout(path);
    ASSERT_OK(reader);
    EXPECT_EQ(reader->virtual_size, 100 * GiB);
    EXPECT_EQ(reader->sector_size, 512u);
    EXPECT_EQ(reader->block_size, 32u * 1024 * 1024);
    // Nothing is allocated: the disk reads as zeros, so it holds no partition table yet.
    EXPECT_EQ(validate_vault_file(path),
              std::unexpected(VaultError::not_a_vault("It has no GPT partition table.")));
    EXPECT_LE(fs::file_size(temp_.host("v.vhdx")), 8u * 1024 * 1024);

#ifndef _WIN32
    const std::string info = testing::checked_vhdx_info(temp_.host("v.vhdx"));
    ASSERT_FALSE(info.empty());
    const auto json = nlohmann::json::parse(info);
    EXPECT_EQ(json["format"], "vhdx");
    EXPECT_EQ(json["virtual-size"], 100 * GiB);
    EXPECT_EQ(json["cluster-size"], 32 * 1024 * 1024);
#endif
}

TEST_F(VirtualDisk, LargeSectorsAndOtherSizes) {
    const WinPath path = temp_.win("4k.vhdx");
    ASSERT_OK(create_virtual_disk(path, 3 * GiB + 4096, 4096));
    const auto reader = layout(path);
    ASSERT_OK(reader);
    EXPECT_EQ(reader->virtual_size, 3 * GiB + 4096);
    EXPECT_EQ(reader->sector_size, 4096u);
    // (qemu-img opens only images of 512-byte sectors.)
}

TEST_F(VirtualDisk, NeverOverwritesAFile) {
    temp_.write("taken.vhdx", "mine");
    const auto made = create_virtual_disk(temp_.win("taken.vhdx"), GiB, 512);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), win::error_file_exists);
    EXPECT_EQ(temp_.read("taken.vhdx"), "mine");
}

TEST_F(VirtualDisk, MissingFolderLeavesNothing) {
    const auto made = create_virtual_disk(temp_.win("none/v.vhdx"), GiB, 512);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), win::error_path_not_found);
    EXPECT_FALSE(temp_.exists("none"));
}

TEST(SessionInfo, NamesTheSignedInUser) {
    const auto user = query_session_info(SessionInfo::UserName);
    ASSERT_TRUE(user.has_value());
    EXPECT_FALSE(user->empty());
    EXPECT_EQ(user->find('\0'), std::string::npos);
    if (const auto domain = query_session_info(SessionInfo::DomainName)) {
        EXPECT_FALSE(domain->empty());
    }
    EXPECT_NE(current_process_id(), 0u);
}

class HandleMoves : public ::testing::Test {
protected:
    IoResult<File> open(std::string_view relative) {
        return open_without_links(temp_.win(relative), std::nullopt, OpenKind::File,
                                  DeleteAccess::Yes);
    }
    testing::TempFolder temp_;
};

TEST_F(HandleMoves, RenameWithoutReplacingLeavesTheTarget) {
    temp_.write("a", "moving");
    temp_.write("b", "staying");
    {
        auto file = open("a");
        ASSERT_OK(file);
        const auto moved = rename_by_handle(*file, temp_.win("b"), ReplaceExisting::No);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code(), win::error_already_exists);
        ASSERT_OK(rename_by_handle(*file, temp_.win("c"), ReplaceExisting::No));
    }
    EXPECT_EQ(temp_.read("b"), "staying");
    EXPECT_EQ(temp_.read("c"), "moving");
    EXPECT_FALSE(temp_.exists("a"));
}

TEST_F(HandleMoves, DeleteFollowsTheFileNotTheName) {
    temp_.write("a", "going");
    {
        auto file = open("a");
        ASSERT_OK(file);
        ASSERT_OK(rename_by_handle(*file, temp_.win("renamed"), ReplaceExisting::No));
        ASSERT_OK(delete_by_handle(*file));
    }
    EXPECT_FALSE(temp_.exists("renamed"));
}

#ifndef _WIN32
TEST_F(HandleMoves, DeleteNeverRemovesWhatWasPutInTheFilesPlace) {
    temp_.write("a", "going");
    temp_.write("other", "staying");
    auto file = open("a");
    ASSERT_OK(file);
    // The file's name now holds a link to another file; the delete must not reach either.
    fs::remove(temp_.host("a"));
    fs::create_symlink(temp_.host("other"), temp_.host("a"));
    const auto deleted = delete_by_handle(*file);
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(fs::is_symlink(temp_.host("a")));
    EXPECT_EQ(temp_.read("other"), "staying");
}
#endif

} // namespace
} // namespace pellary
