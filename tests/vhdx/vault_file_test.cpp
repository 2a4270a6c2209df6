/*
 * Tests open_vault_file and validate_vault_file on files made in a temporary folder: kit vault
 * images, junk, pipes, devices, folders, symbolic links and an unreachable server, plus
 * is_remote_path on many path forms. The fixture records the count of open handles in SetUp and
 * requires the same count in TearDown, so each refusal must close what it opened. Opening is the
 * stricter call: it checks the .vhdx extension and refuses linked paths, while validation only
 * reports the volume kind. Tests compare either message(), which carries the leading "This file is
 * not a Pellary vault." sentence, or text(), the reason alone.
 */
#include "imagekit.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "support/test_support.h"
#include "vhdx/vault_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace pellary {
namespace {

using testing::open_handle_count;
using testing::TempFolder;

// Shared by missing files, missing folders, a dangling link under validation and an unreachable
// server.
const std::string missing_text = "The Pellary file is missing. Locate it or create a new Pellary.";

class VaultFile : public ::testing::Test {
protected:
    void SetUp() override { handles_before_ = open_handle_count(); }
    // A handle leaked by any test fails it here.
    void TearDown() override { EXPECT_EQ(open_handle_count(), handles_before_); }

    // Writes a 64 MiB kit vault at a relative path, creating its parent folders first.
    void write_vault(std::string_view relative,
                     imagekit::VaultVolume volume = imagekit::VaultVolume::Protected) const {
        imagekit::VaultImageOptions options;
        options.vhdx.virtual_size = 64 * imagekit::MiB;
        options.volume = volume;
        std::filesystem::create_directories(folder_.host(relative).parent_path());
        ASSERT_TRUE(imagekit::make_vault_image(options).file.save(folder_.host(relative)));
    }

    enum class LinkTo { File, Folder };
    // Makes a symbolic link; the error when the system cannot (Wine has no CreateSymbolicLinkW).
    [[nodiscard]] std::error_code link(std::string_view relative, std::string_view target,
                                       LinkTo kind) const {
        std::error_code error;
        const auto to = folder_.host(target);
        // The error_code overloads report failure instead of throwing, so a test can skip when
        // links cannot be made.
        kind == LinkTo::Folder
            ? std::filesystem::create_directory_symlink(to, folder_.host(relative), error)
            : std::filesystem::create_symlink(to, folder_.host(relative), error);
        return error;
    }

    TempFolder folder_;
    std::size_t handles_before_ = 0;
};

std::string message_of(const VaultResult<File>& result) {
    return result ? "opened" : result.error().message();
}
std::string message_of(const VaultResult<VolumeKind>& result) {
    // Success prints the enum value as a number; the default Protected vault shows as "kind 0"
    // below.
    return result ? "kind " + std::to_string(static_cast<int>(*result)) : result.error().message();
}

TEST_F(VaultFile, RefusesOtherExtensionsWithoutOpeningAnything) {
    // Each name lacks a final .vhdx extension, the bare ".vhdx" included, and each is refused as
    // NotAVault.
    for (const char* name : {"vault.vhd", "vault", ".vhdx", "vault.vhdx.bak"}) {
        SCOPED_TRACE(name);
        write_vault(name);
        auto opened = open_vault_file(folder_.win(name));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), VaultError::Kind::NotAVault);
        EXPECT_EQ(opened.error().text(), "Pellary vaults are .vhdx files.");
        // Proof that nothing was opened: a file nobody may share with is left alone.
        auto held = create_file(folder_.win(name), win::generic_read, win::file_share_none,
                                win::open_existing, 0);
        ASSERT_OK(held);
        // Even while another handle denies all sharing the refusal stays the extension text, not a
        // sharing error, so the extension is judged before any open.
        EXPECT_EQ(open_vault_file(folder_.win(name)).error().text(),
                  "Pellary vaults are .vhdx files.");
    }
    // A missing folder with a wrong extension still gets the extension refusal, not the missing
    // text.
    EXPECT_EQ(message_of(open_vault_file(folder_.win("absent\\x.vhd"))),
              "This file is not a Pellary vault. Pellary vaults are .vhdx files.");
    // Validation has no extension test.
    EXPECT_EQ(message_of(validate_vault_file(folder_.win("vault.vhd"))), "kind 0");
}

TEST_F(VaultFile, OpensAndValidatesAVault) {
    // The upper-case extension is accepted.
    write_vault("Vault.VHDX");
    write_vault("plain.vhdx", imagekit::VaultVolume::Ntfs);
    write_vault("suspended.vhdx", imagekit::VaultVolume::Suspended);
    EXPECT_OK(open_vault_file(folder_.win("Vault.VHDX")));
    EXPECT_OK(open_vault_file(folder_.win("plain.vhdx")));
    EXPECT_EQ(validate_vault_file(folder_.win("Vault.VHDX")), VolumeKind::Protected);
    EXPECT_EQ(validate_vault_file(folder_.win("plain.vhdx")), VolumeKind::Unencrypted);
    // Validation reports the kind each image was written with.
    EXPECT_EQ(validate_vault_file(folder_.win("suspended.vhdx")), VolumeKind::Suspended);
}

TEST_F(VaultFile, HoldsTheVaultSoNobodyMovesOrDeletesIt) {
    write_vault("vault.vhdx");
    auto held = open_vault_file(folder_.win("vault.vhdx"));
    ASSERT_OK(held);
    // While the vault is held, delete fails with a sharing violation and rename fails too.
    EXPECT_EQ(delete_file(folder_.win("vault.vhdx")).error().code(), win::error_sharing_violation);
    EXPECT_FALSE(move_file_ex(folder_.win("vault.vhdx"), folder_.win("moved.vhdx"), 0));
    // Others may still read it, the inspection included.
    EXPECT_EQ(validate_vault_file(folder_.win("vault.vhdx")), VolumeKind::Protected);
    EXPECT_OK(open_vault_file(folder_.win("vault.vhdx")));
    // A second read-write handle that shares reading and writing succeeds, so the hold permits
    // both.
    EXPECT_OK(create_file(folder_.win("vault.vhdx"), win::generic_read | win::generic_write,
                          win::file_share_read | win::file_share_write, win::open_existing, 0));
}

TEST_F(VaultFile, ClosesARefusedImageAtOnce) {
    // 300000 bytes of 'x' are not a VHDX; the refusal must close the file so the deletion below
    // succeeds.
    folder_.write("junk.vhdx", std::string(300'000, 'x'));
    auto opened = open_vault_file(folder_.win("junk.vhdx"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "This file is not a Pellary vault. It is not a VHDX disk image.");
    EXPECT_OK(delete_file(folder_.win("junk.vhdx")));
    // Four bytes end before any header can be read.
    folder_.write("short.vhdx", "vhdx");
    EXPECT_EQ(message_of(validate_vault_file(folder_.win("short.vhdx"))),
              "This file is not a Pellary vault. The file ends early.");
    EXPECT_OK(delete_file(folder_.win("short.vhdx")));
}

// A pipe (a FIFO on linux), a device or a folder holds no image: it is refused before a byte is
// read, and nothing waits for a pipe's other end.
TEST_F(VaultFile, RefusesWhatIsNoFileOnADisk) {
    // Pipes, devices and folders all get the same refusal as a wrong extension.
    const std::string refused = "This file is not a Pellary vault. Pellary vaults are .vhdx files.";
    {
        testing::PipeAtPath pipe(folder_);
        EXPECT_EQ(pipe.bounded([&] { return message_of(open_vault_file(pipe.path())); }), refused);
        EXPECT_EQ(pipe.bounded([&] { return message_of(validate_vault_file(pipe.path())); }),
                  refused);
    }
#ifdef _WIN32
    // The device is NUL on Windows and the Z: drive path of /dev/null elsewhere.
    const WinPath device(u"\\\\.\\NUL");
#else
    const WinPath device(u"Z:\\dev\\null");
#endif
    EXPECT_EQ(message_of(validate_vault_file(device)), refused);

    // A folder, with the extension or reached through a link.
    std::filesystem::create_directory(folder_.host("folder.vhdx"));
    std::vector<std::string> folders = {"folder.vhdx"};
    // The linked folder is tested only when the system can make a directory link.
    if (!link("link.vhdx", "folder.vhdx", LinkTo::Folder)) {
        folders.emplace_back("link.vhdx");
    }
    for (const std::string& name : folders) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of(open_vault_file(folder_.win(name))), refused);
        EXPECT_EQ(message_of(validate_vault_file(folder_.win(name))), refused);
    }
}

TEST_F(VaultFile, MissingFileOrFolderIsMissing) {
    // A missing file and a file in a missing folder both count as missing.
    for (const char* name : {"absent.vhdx", "absent\\vault.vhdx"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of(open_vault_file(folder_.win(name))), missing_text);
        EXPECT_EQ(message_of(validate_vault_file(folder_.win(name))), missing_text);
    }
}

TEST_F(VaultFile, ReportsOtherOpenFailuresWithTheSystemsText) {
    write_vault("vault.vhdx");
    // Other open failures carry the system's message and its code, here 32.
    const std::string sharing =
        "Could not read the Pellary file: " + system_message(win::error_sharing_violation) +
        " (os error 32)";
    {
        auto held = create_file(folder_.win("vault.vhdx"), win::generic_read, win::file_share_none,
                                win::open_existing, 0);
        ASSERT_OK(held);
        EXPECT_EQ(message_of(open_vault_file(folder_.win("vault.vhdx"))), sharing);
        EXPECT_EQ(message_of(validate_vault_file(folder_.win("vault.vhdx"))), sharing);
    }
}

TEST_F(VaultFile, APathHoldingNulReachesNothing) {
    // Cut at its NUL the path would name vault.bin, a valid image without the .vhdx extension.
    write_vault("vault.bin");
    // The path is built from UTF-16 units with a NUL inside; both calls must fail with the
    // invalid-name error, code 123, rather than reach vault.bin.
    const WinPath path(folder_.win("vault.bin").units() + u'\0' + u".vhdx");
    const std::string invalid =
        "Could not read the Pellary file: " + system_message(win::error_invalid_name) +
        " (os error 123)";
    EXPECT_EQ(message_of(validate_vault_file(path)), invalid);
    EXPECT_EQ(message_of(open_vault_file(path)), invalid);
}

TEST_F(VaultFile, NamesTheRealLocationOfALinkedFileOrFolder) {
    write_vault("real/vault.vhdx");
    // Both links are made first; if either cannot be made the test is skipped.
    for (auto error : {link("file.vhdx", "real/vault.vhdx", LinkTo::File),
                       link("folder", "real", LinkTo::Folder)}) {
        if (error) {
            GTEST_SKIP() << "this system cannot make symbolic links: " << error.message();
        }
    }
    const std::string real = folder_.win("real\\vault.vhdx").text();
    // "FOLDER" differs only in case and must still be found to be a link.
    for (const char* name : {"file.vhdx", "folder\\vault.vhdx", "FOLDER\\vault.vhdx"}) {
        SCOPED_TRACE(name);
        auto opened = open_vault_file(folder_.win(name));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), VaultError::Kind::NotAVault);
        // Opening refuses each linked path and names the real location, while validation still
        // reads the image as Protected.
        EXPECT_EQ(opened.error().text(),
                  "It is reached through a link or junction. Choose it at its real location: " +
                      real);
        EXPECT_EQ(validate_vault_file(folder_.win(name)), VolumeKind::Protected);
    }
    EXPECT_OK(open_vault_file(folder_.win("real\\vault.vhdx")));
}

TEST_F(VaultFile, GivesTheRefusalItselfWhenTheLinkLeadsNowhere) {
    if (auto error = link("dangling.vhdx", "nowhere.vhdx", LinkTo::File)) {
        GTEST_SKIP() << "this system cannot make symbolic links: " << error.message();
    }
    const WinPath path = folder_.win("dangling.vhdx");
    // Open refuses the dangling link as a link, while validation, finding nothing behind it,
    // reports the file missing.
    EXPECT_EQ(message_of(open_vault_file(path)), "This file is not a Pellary vault. \"" +
                                                     path.text() +
                                                     "\" is a symbolic link or junction.");
    EXPECT_EQ(message_of(validate_vault_file(path)), missing_text);
}

TEST(VaultFilePaths, TellsRemotePaths) {
    struct Row {
        const char* path;
        bool remote;
    };
    // Remote: \\server\share, \\?\UNC in either case and \\.\UNC. Not remote: drive and volume
    // paths in both prefixed forms, \\?\UNCx, forward-slash UNC, drive-relative and relative
    // names, and the empty path.
    for (Row row : {Row{"\\\\server\\share\\vault.vhdx", true},
                    Row{"\\\\?\\UNC\\server\\share\\vault.vhdx", true},
                    Row{"\\\\?\\unc\\server\\share\\vault.vhdx", true},
                    Row{"\\\\.\\UNC\\server\\share\\vault.vhdx", true},
                    Row{"\\\\?\\C:\\vault.vhdx", false}, Row{"\\\\.\\C:\\vault.vhdx", false},
                    Row{"\\\\?\\Q:\\vault.vhdx", false}, Row{"\\\\.\\Q:\\vault.vhdx", false},
                    Row{"\\\\?\\Volume{0e2ae4a1-7a0a-4b7f-9a7e-3c1d5a1b2c3d}\\vault.vhdx", false},
                    Row{"\\\\?\\UNCx\\vault.vhdx", false}, Row{"//server/share/vault.vhdx", false},
                    Row{"C:\\vault.vhdx", false}, Row{"C:vault.vhdx", false},
                    Row{"vault.vhdx", false}, Row{"", false}}) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_remote_path(WinPath::from_utf8(row.path)), row.remote);
    }
}

TEST_F(VaultFile, OpensANetworkPathWithoutAnExpectedLocation) {
    // No server answers here: the open fails as Windows fails it, with a missing network path.
    const WinPath path = WinPath::from_utf8("\\\\pellary-no-such-server\\share\\vault.vhdx");
    // An unreachable server gives the same text as a missing local file.
    EXPECT_EQ(message_of(open_vault_file(path)), missing_text);
    EXPECT_EQ(message_of(validate_vault_file(path)), missing_text);
}

} // namespace
} // namespace pellary
