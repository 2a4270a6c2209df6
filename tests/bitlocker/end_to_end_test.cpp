// Real vaults end to end: the controller's operations drive BitLockerBackend, which runs the
// real runner, which starts the simulator as powershell.exe: on linux linked by the test's own
// prefix, under Wine copied into the shared Wine prefix (with the stand-in virtdisk.dll), whose
// simulator state each test starts afresh.
#include "imagekit.h"
#include "lib/app.h"
#include "lib/command_harness.h"
#include "lib/fake_host.h"
#include "lib/fakes.h"
#include "lib/moving_items.h"
#include "lib/setup.h"
#include "lib/vault_operations.h"
#include "lib/window_reactions.h"
#include "model/vault_controller.h"
#include "platform/directory_listing.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"
#include "psim/psim_run.h"
#include "storage.h"
#include "support/name_pairs.h"
#include "support/test_support.h"
#include "vhdx/vault_file.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace pellary {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view password = "correct horse battery";

// Makes a folder the process's current folder for its own life, as the program's working folder.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path saved_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { testing::forget_simulated_disks(); }

    std::shared_ptr<VaultController> controller(std::optional<WinPath> vault) {
        VaultModel model;
        model.vault_path = std::move(vault);
        // The backend the program runs with; the opener is a fake, so no file manager opens.
        return std::make_shared<VaultController>(temp_.win("settings/settings.json"),
                                                 production_parts().backend, opener_,
                                                 std::move(model));
    }

    static IoResult<void> write_note(std::string_view text) {
        auto note =
            create_file(WinPath(u"D:\\note.txt"), win::generic_write, 0, win::create_new, 0);
        if (!note) {
            return std::unexpected(note.error());
        }
        return write_all(*note, std::as_bytes(std::span(text.data(), text.size())));
    }
    static IoResult<std::string> read_note() {
        auto note = create_file(WinPath(u"D:\\note.txt"), win::generic_read, win::file_share_read,
                                win::open_existing, 0);
        if (!note) {
            return std::unexpected(note.error());
        }
        return read_to_end(*note);
    }

    // Unlock, fill, lock, a wrong password, the right one, lock: what a user does with a vault.
    void round_trip(VaultController& c) {
        Snapshot s = unlock(c, Secret(password));
        ASSERT_EQ(s.error, std::nullopt);
        EXPECT_EQ(s.kind, "unlocked");
        EXPECT_EQ(s.mount_point, "D:\\");
        ASSERT_OK(write_note("kept safe"));

        s = lock(c);
        EXPECT_EQ(s.error, std::nullopt);
        EXPECT_EQ(s.kind, "locked");
        EXPECT_FALSE(read_note());

        s = unlock(c, Secret("not the password"));
        EXPECT_EQ(s.error, VaultError(VaultError::Kind::BadPassword).message());
        EXPECT_EQ(s.kind, "locked");
        EXPECT_EQ(c.backend().status(vault_), DiskStatus(DetachedDisk{}));
        EXPECT_FALSE(read_note());

        s = unlock(c, Secret(password));
        ASSERT_EQ(s.error, std::nullopt);
        EXPECT_EQ(s.kind, "unlocked");
        const auto note = read_note();
        ASSERT_OK(note);
        EXPECT_EQ(*note, "kept safe");

        s = lock(c);
        EXPECT_EQ(s.error, std::nullopt);
        EXPECT_EQ(s.kind, "locked");
        EXPECT_EQ(c.backend().status(vault_), DiskStatus(DetachedDisk{}));
        EXPECT_EQ(opener_->opened, (std::vector<std::string>{"D:\\", "D:\\"}));
    }

    // The user closes the window: what the program then does, as the host saw it.
    static std::vector<std::string> close_window(std::shared_ptr<VaultController> c) {
        auto application = std::make_shared<testing::FakeHostApplication>();
        application->manage(std::make_shared<App>(std::move(c)));
        auto window = std::make_shared<testing::FakeHostWindow>(application, "main");
        application->main_window = window;
        host::WindowEvent event(host::WindowEvent::Kind::CloseRequested);
        std::shared_ptr<host::Window> closed = window;
        handle_window_event(closed, event);
        return application->wait_for(1);
    }

    // The vault, unlocked and holding the note, shows unlocked, and closing the window locks and
    // detaches it.
    static void expect_unlocked_until_the_window_closes(const std::shared_ptr<VaultController>& c) {
        const Snapshot s = refresh(*c);
        EXPECT_EQ(s.kind, "unlocked");
        EXPECT_EQ(s.mount_point, "D:\\");
        EXPECT_EQ(close_window(c), std::vector<std::string>{"exit 0"});
        const auto attached = psim::attached_images();
        ASSERT_OK(attached);
        EXPECT_EQ(*attached, std::vector<std::string>{});
        EXPECT_FALSE(read_note());
    }

    // The status and the close of a vault from which nothing is attached and whose location is not
    // found: the status says that the file is missing, the close ends the program, and nothing is
    // attached.
    static void expect_missing_and_closes(const std::shared_ptr<VaultController>& c) {
        const std::string missing = VaultError(VaultError::Kind::Missing).message();
        const Snapshot s = refresh(*c);
        EXPECT_EQ(s.kind, "unavailable");
        EXPECT_EQ(s.reason, missing);
        EXPECT_EQ(s.error, missing);
        EXPECT_EQ(close_window(c), std::vector<std::string>{"exit 0"});
        EXPECT_EQ(c->build_snapshot().kind, "unavailable");
        EXPECT_EQ(c->build_snapshot().reason, missing);
        const auto attached = psim::attached_images();
        ASSERT_OK(attached);
        EXPECT_EQ(*attached, std::vector<std::string>{});
    }

    // A vault locked by the password, at `relative`, as the simulator knows it.
    void seed(std::string_view relative, std::string_view with = password) const {
        std::filesystem::create_directories(temp_.host(relative).parent_path());
        imagekit::VaultImageOptions options;
        options.vhdx.virtual_size = 256 * imagekit::MiB;
        ASSERT_TRUE(imagekit::make_vault_image(options).file.save(temp_.host(relative)));
        ASSERT_OK(psim::seed_vault(temp_.win(relative), with));
    }

    std::set<std::string> listing(std::string_view relative) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_.host(relative))) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    testing::TempFolder temp_;
    WinPath vault_;
    std::shared_ptr<testing::FakeOpener> opener_ = std::make_shared<testing::FakeOpener>();
};

TEST_F(EndToEnd, CreateThenUseTheVault) {
    vault_ = temp_.win("vaults/My Vault.vhdx");
    auto c = controller(std::nullopt);
    Snapshot s = create_vault(*c, vault_, Secret(password));
    ASSERT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.kind, "unlocked");
    EXPECT_EQ(s.vault_path, vault_.text());
    EXPECT_EQ(s.mount_point, "D:\\");
    const nlohmann::json remembered = {{"vaultPath", vault_.text()}};
    EXPECT_EQ(temp_.read("settings/settings.json"), remembered.dump());
    // Only the vault is left in its folder: no staging file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.host("vaults")),
                            std::filesystem::directory_iterator()),
              1);

    // A real VHDX that qemu-img (a host tool) accepts, read by the inspection as a protected
    // vault.
#ifndef _WIN32
    const std::string info = testing::checked_vhdx_info(temp_.host("vaults/My Vault.vhdx"));
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(nlohmann::json::parse(info)["virtual-size"], 107374182400ULL);
#endif
    EXPECT_EQ(validate_vault_file(vault_), VaultResult<VolumeKind>(VolumeKind::Protected));

    ASSERT_EQ(lock(*c).kind, "locked");
    opener_->opened.clear();
    round_trip(*c);
}

TEST_F(EndToEnd, UnlockFillLockAndUnlockAgain) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    auto c = controller(vault_);
    round_trip(*c);
}

// A vault file that is gone (its file, its folder or its drive) while nothing is attached from
// it: the status says that the file is missing, and the window closes.
TEST_F(EndToEnd, AVaultWhoseFileIsGoneIsUnavailableAndTheWindowCloses) {
    for (const WinPath& gone :
         {temp_.win("vaults/gone.vhdx"), temp_.win("gone/v.vhdx"), WinPath(u"Q:\\v.vhdx")}) {
        SCOPED_TRACE(gone.text());
        expect_missing_and_closes(controller(gone));
    }
}

// A vault on a network path that cannot be reached, and paths from which Windows can attach no
// image (not a full path, even one that names a locked vault from the working folder; one holding
// U+0000, whose text up to it names that vault): nothing is attached from any of them, so they
// are as missing, and the window closes.
TEST_F(EndToEnd, AVaultThatCannotBeReachedIsUnavailableAndTheWindowCloses) {
    ASSERT_NO_FATAL_FAILURE(seed("work/v.vhdx"));
    const InFolder in_temp(temp_.host());
    const std::u16string seeded = temp_.win("work/v.vhdx").units();
    const std::u16string drive = seeded.substr(0, 2);
    for (const WinPath& path :
         {WinPath(u"\\\\server\\share\\v.vhdx"), WinPath(u"\\\\?\\UNC\\server\\share\\v.vhdx"),
          WinPath(u"work\\v.vhdx"), WinPath(drive + u"work\\v.vhdx"),
          WinPath(seeded + std::u16string(1, u'\0') + u".vhdx")}) {
        SCOPED_TRACE(path.text());
        expect_missing_and_closes(controller(path));
    }
}

#ifndef _WIN32
// Names that Windows would read otherwise (a trailing space or dot, a stream) name no file on
// the linux stand-in: there they stay missing, also after a close.
TEST_F(EndToEnd, NamesTheStandInCannotFindStayMissingAfterAClose) {
    ASSERT_NO_FATAL_FAILURE(seed("work/v.vhdx"));
    const std::u16string seeded = temp_.win("work/v.vhdx").units();
    for (const std::u16string_view tail : {u" ", u".", u":stream"}) {
        const WinPath path(seeded + std::u16string(tail));
        SCOPED_TRACE(path.text());
        auto c = controller(path);
        expect_missing_and_closes(c);
        expect_missing_and_closes(c);
    }
}
#endif

// A vault file renamed while its volume is unlocked: Windows still knows the image by the path it
// was attached from, so the vault shows unlocked, and closing the window locks and detaches it.
TEST_F(EndToEnd, AVaultRenamedWhileUnlockedIsLockedWhenTheWindowCloses) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    auto c = controller(vault_);
    ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
    ASSERT_OK(write_note("kept safe"));
    std::filesystem::rename(temp_.host("vaults/v.vhdx"), temp_.host("vaults/renamed.vhdx"));

    ASSERT_NO_FATAL_FAILURE(expect_unlocked_until_the_window_closes(c));
    EXPECT_EQ(c->build_snapshot().reason, VaultError(VaultError::Kind::Missing).message());
}

// A vault file replaced while its volume is unlocked (a backup put back, another vault, any other
// file moved over it): Windows holds an attached image's file, so whatever stands at the path is
// that image. The vault shows unlocked, and closing the window locks and detaches it.
TEST_F(EndToEnd, AVaultReplacedWhileUnlockedIsLockedWhenTheWindowCloses) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("others/w.vhdx"));
    const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
        {"a copy of the vault",
         [&] { std::filesystem::copy_file(temp_.host("vaults/v.vhdx"), temp_.host("vaults/b")); }},
        {"another vault",
         [&] { std::filesystem::copy_file(temp_.host("others/w.vhdx"), temp_.host("vaults/b")); }},
        {"a plain file of 4 KiB", [&] { temp_.write("vaults/b", std::string(4096, 'x')); }},
        {"an empty file", [&] { temp_.write("vaults/b", ""); }},
    };
    for (const auto& [name, make] : replacements) {
        SCOPED_TRACE(name);
        std::filesystem::remove(temp_.host("vaults/v.vhdx"));
        ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
        auto c = controller(vault_);
        ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
        ASSERT_OK(write_note("kept safe"));
        make();
        std::filesystem::rename(temp_.host("vaults/b"), temp_.host("vaults/v.vhdx"));

        ASSERT_NO_FATAL_FAILURE(expect_unlocked_until_the_window_closes(c));
    }
}

// A vault deleted and a backup of another vault copied to its path at once, where the file system
// hands the deleted vault's file (its index) to the copy: the copy is the other vault, opened by
// its password only and showing its files, and the deleted vault keeps its own.
TEST_F(EndToEnd, ABackupInTheFileOfADeletedVaultIsTheBackedUpVault) {
    constexpr std::string_view other_password = "the other vault's password";
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    ASSERT_NO_FATAL_FAILURE(seed("backup/b.vhdx", other_password));
    for (const auto& [vault, with, note] :
         {std::tuple(temp_.win("backup/b.vhdx"), other_password, "the backup's"),
          std::tuple(vault_, password, "the deleted vault's")}) {
        auto c = controller(vault);
        ASSERT_EQ(unlock(*c, Secret(with)).kind, "unlocked");
        ASSERT_OK(write_note(note));
        ASSERT_EQ(lock(*c).kind, "locked");
    }
    const auto deleted = psim::Storage::identity_of(vault_);
    ASSERT_OK(deleted);
    std::filesystem::remove(temp_.host("vaults/v.vhdx"));
    std::filesystem::copy_file(temp_.host("backup/b.vhdx"), temp_.host("vaults/v.vhdx"));
    ASSERT_OK(psim::reuse_file_index(*deleted, vault_));

    auto c = controller(vault_);
    EXPECT_EQ(refresh(*c).kind, "locked");
    EXPECT_EQ(unlock(*c, Secret(password)).error,
              VaultError(VaultError::Kind::BadPassword).message());
    ASSERT_EQ(unlock(*c, Secret(other_password)).kind, "unlocked");
    const auto note = read_note();
    ASSERT_OK(note);
    EXPECT_EQ(*note, "the backup's");
    EXPECT_EQ(lock(*c).kind, "locked");
    // The volumes kept: the backed-up vault's, the copy's and the deleted vault's, which a copy
    // of it found later would still be.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(psim::psim_folder() / "volumes"),
                            std::filesystem::directory_iterator()),
              3);
}

// A vault backed up, and then its file made to hold another disk: a new vault created at its path
// in the deleted vault's file (its index, as a file system may hand it out at once), or another
// vault copied over it in place. The vault's path is the other vault, and the backup is still the
// backed-up vault: its password opens it and its files are there.
TEST_F(EndToEnd, ABackupIsTheBackedUpVaultAfterItsFileHoldsAnotherDisk) {
    constexpr std::string_view other_password = "the other vault's password";
    const auto fill = [](VaultController& c, std::string_view with, std::string_view note) {
        ASSERT_EQ(unlock(c, Secret(with)).kind, "unlocked");
        ASSERT_OK(write_note(note));
        ASSERT_EQ(lock(c).kind, "locked");
    };
    const auto expect_note = [](VaultController& c, std::string_view with, std::string_view note) {
        ASSERT_EQ(unlock(c, Secret(with)).kind, "unlocked");
        const auto read = read_note();
        ASSERT_OK(read);
        EXPECT_EQ(*read, note);
        EXPECT_EQ(lock(c).kind, "locked");
    };
    const std::vector<std::pair<std::string, std::function<void()>>> roads = {
        {"new",
         [&] {
             const auto deleted = psim::Storage::identity_of(vault_);
             ASSERT_OK(deleted);
             std::filesystem::remove(temp_.host("new/v.vhdx"));
             auto c = controller(std::nullopt);
             ASSERT_EQ(create_vault(*c, vault_, Secret(other_password)).kind, "unlocked");
             ASSERT_OK(write_note("the other vault's"));
             ASSERT_EQ(lock(*c).kind, "locked");
             ASSERT_OK(psim::reuse_file_index(*deleted, vault_));
         }},
        {"copied",
         [&] {
             ASSERT_NO_FATAL_FAILURE(seed("copied/w.vhdx", other_password));
             ASSERT_NO_FATAL_FAILURE(fill(*controller(temp_.win("copied/w.vhdx")), other_password,
                                          "the other vault's"));
             const auto before = psim::Storage::identity_of(vault_);
             temp_.write("copied/v.vhdx", temp_.read("copied/w.vhdx"));
             const auto after = psim::Storage::identity_of(vault_);
             ASSERT_OK(before);
             ASSERT_OK(after);
             // The same file (the text before the disk GUID) holds another disk.
             ASSERT_EQ(after->substr(0, after->rfind('-')), before->substr(0, before->rfind('-')));
             ASSERT_NE(*after, *before);
         }},
    };
    for (const auto& [road, hold_another_disk] : roads) {
        SCOPED_TRACE(road);
        vault_ = temp_.win(road + "/v.vhdx");
        ASSERT_NO_FATAL_FAILURE(seed(road + "/v.vhdx"));
        ASSERT_NO_FATAL_FAILURE(fill(*controller(vault_), password, "the backed-up vault's"));
        std::filesystem::copy_file(temp_.host(road + "/v.vhdx"), temp_.host(road + "/backup.vhdx"));
        ASSERT_NO_FATAL_FAILURE(hold_another_disk());

        ASSERT_NO_FATAL_FAILURE(
            expect_note(*controller(vault_), other_password, "the other vault's"));
        auto backup = controller(temp_.win(road + "/backup.vhdx"));
        EXPECT_EQ(unlock(*backup, Secret(other_password)).error,
                  VaultError(VaultError::Kind::BadPassword).message());
        ASSERT_NO_FATAL_FAILURE(expect_note(*backup, password, "the backed-up vault's"));
    }
}

// A vault the simulator recorded by its file alone, before it knew disks by their GUID, is still
// that vault: its password opens it and its files are there.
TEST_F(EndToEnd, AVaultRecordedByItsFileAloneKeepsItsFiles) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    {
        auto c = controller(vault_);
        ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
        ASSERT_OK(write_note("kept safe"));
        ASSERT_EQ(lock(*c).kind, "locked");
    }
    const auto identity = psim::Storage::identity_of(vault_);
    ASSERT_OK(identity);
    ASSERT_OK(psim::reuse_file_index(*identity, vault_, psim::RecordKey::FileAlone));

    auto c = controller(vault_);
    EXPECT_EQ(refresh(*c).kind, "locked");
    ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
    const auto note = read_note();
    ASSERT_OK(note);
    EXPECT_EQ(*note, "kept safe");
    EXPECT_EQ(lock(*c).kind, "locked");
}

// A pipe (a FIFO on linux) at the vault's path: every operation ends with the text of a file that
// is no vault file, and the window closes.
TEST_F(EndToEnd, APipeAtTheVaultsPathEndsEveryOperation) {
    testing::PipeAtPath pipe(temp_);
    const std::string refused = "This file is not a Pellary vault. Pellary vaults are .vhdx files.";
    auto c = controller(pipe.path());
    EXPECT_EQ(pipe.bounded([&] { return refresh(*c).error; }), refused);
    EXPECT_EQ(pipe.bounded([&] { return unlock(*c, Secret(password)).error; }), refused);
    EXPECT_EQ(pipe.bounded([&] { return close_window(c); }), std::vector<std::string>{"exit 0"});
    EXPECT_EQ(c->build_snapshot().reason, refused);
}

// A folder at the vault's path (also without the extension, or through a link) is no vault file:
// every operation ends with that text, and the window closes.
TEST_F(EndToEnd, AFolderAtTheVaultsPathEndsEveryOperation) {
    const std::string refused = "This file is not a Pellary vault. Pellary vaults are .vhdx files.";
    std::filesystem::create_directories(temp_.host("vaults/folder.vhdx"));
    std::filesystem::create_directories(temp_.host("vaults/folder"));
    std::vector<std::string> paths = {"vaults/folder.vhdx", "vaults/folder"};
    std::error_code no_link;
    std::filesystem::create_directory_symlink(temp_.host("vaults/folder"),
                                              temp_.host("vaults/link.vhdx"), no_link);
    if (!no_link) {
        paths.emplace_back("vaults/link.vhdx");
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto c = controller(temp_.win(path));
        EXPECT_EQ(refresh(*c).error, refused);
        EXPECT_EQ(unlock(*c, Secret(password)).error, refused);
        EXPECT_EQ(close_window(c), std::vector<std::string>{"exit 0"});
        EXPECT_EQ(c->build_snapshot().reason, refused);
    }
}

// Creating where a plain file stands is refused before anything is made: the file stays as it
// was, and the user's vault stays remembered with its status.
TEST_F(EndToEnd, ARefusedCreateKeepsTheUsersVault) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    temp_.write("vaults/other.vhdx", "someone's file");
    auto c = controller(vault_);
    ASSERT_EQ(refresh(*c).kind, "locked");
    const Snapshot s = create_vault(*c, temp_.win("vaults/other.vhdx"), Secret(password));
    EXPECT_EQ(s.error, "A file already exists at that location.");
    EXPECT_EQ(s.vault_path, vault_.text());
    EXPECT_EQ(s.kind, "locked");
    EXPECT_FALSE(temp_.exists("settings/settings.json"));
    EXPECT_EQ(temp_.read("vaults/other.vhdx"), "someone's file");
    EXPECT_EQ(listing("vaults"), (std::set<std::string>{"other.vhdx", "v.vhdx"}));
}

// A path written with "/" and "..", in folders that do not exist yet: the vault is made, unlocked
// and remembered in its real folder, and nothing else is left there.
TEST_F(EndToEnd, CreatesTheVaultInTheRealFolderOfItsPath) {
    const WinPath chosen(temp_.win("vaults").units() + u"/gone/../made/v.vhdx");
    vault_ = temp_.win("vaults/made/v.vhdx");
    auto c = controller(std::nullopt);
    const Snapshot s = create_vault(*c, chosen, Secret(password));
    ASSERT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.kind, "unlocked");
    EXPECT_EQ(s.vault_path, vault_.text());
    EXPECT_EQ(listing("vaults/made"), std::set<std::string>{"v.vhdx"});
    EXPECT_EQ(lock(*c).kind, "locked");
}

// A chosen folder holding names that only the case tells apart (a Windows folder holds one of
// them) is refused before anything moves into the unlocked vault, naming the later name in
// ordinal order by its path in Pellary.
TEST_F(EndToEnd, NamesOnlyTheCaseTellsApartInAChosenFolderAreRefusedBeforeAnythingMoves) {
    temp_.write("src/probe/a", "");
    temp_.write("src/probe/A", "");
    if (listing("src/probe").size() != 2) {
        GTEST_SKIP() << "this file system keeps one name for both cases";
    }
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    auto c = controller(vault_);
    ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
    ASSERT_OK(write_note("kept safe"));
    temp_.write("src/first.txt", "first");
    temp_.write("src/files/Note.txt", "title case");
    temp_.write("src/files/NOTE.txt", "upper case");
    temp_.write("src/mixed/x", "a file");
    temp_.write("src/mixed/X/inside.txt", "in a folder");
    temp_.write("src/deep/one/Sub/a.txt", "a");
    temp_.write("src/deep/one/sub/b.txt", "b");
    const std::pair<const char*, const char*> rows[] = {
        {"files", "files\\Note.txt"},
        {"mixed", "mixed\\x"},
        {"deep", "deep\\one\\sub"},
    };
    // What the vault's volume holds at its root, as the program sees it.
    const auto vault_root = [] {
        std::set<std::string> names;
        auto root = DirectoryListing::open(WinPath(u"D:\\"));
        if (!root) {
            return names;
        }
        for (auto entry = root->next(); entry && *entry; entry = root->next()) {
            names.insert(WinPath((*entry)->name).text());
        }
        return names;
    };
    const auto in_vault = vault_root();
    ASSERT_TRUE(in_vault.contains("note.txt"));
    for (const auto& [chosen, named] : rows) {
        SCOPED_TRACE(chosen);
        const auto source = testing::read_tree(temp_.host("src"));
        const auto vaults = testing::read_tree(temp_.host("vaults"));
        testing::FakeDialogs dialogs;
        dialogs.chosen_many = {temp_.win("src/first.txt"), temp_.win("src/" + std::string(chosen))};
        const Snapshot s = add_items(*c, dialogs, testing::TestWindow(), ItemKind::Folders);
        EXPECT_EQ(s.error,
                  "More than one item would be named \"" + std::string(named) + "\" in Pellary.");
        EXPECT_EQ(s.kind, "unlocked");
        EXPECT_EQ(testing::read_tree(temp_.host("src")), source);
        EXPECT_EQ(testing::read_tree(temp_.host("vaults")), vaults);
        EXPECT_EQ(vault_root(), in_vault);
        const auto note = read_note();
        ASSERT_OK(note);
        EXPECT_EQ(*note, "kept safe");
    }
    EXPECT_EQ(lock(*c).kind, "locked");
}

// Moves into an unlocked vault compare names by the one rule of Windows wherever two meet:
// inside a chosen folder, between chosen items, and against the names in the vault's volume.
TEST_F(EndToEnd, NamesMeetAsWindowsComparesThemWhereverTheyMeet) {
    vault_ = temp_.win("vaults/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("vaults/v.vhdx"));
    auto c = controller(vault_);
    ASSERT_EQ(unlock(*c, Secret(password)).kind, "unlocked");
    testing::expect_pairs_moved_as_windows_does(
        temp_, "src", WinPath(u"D:\\"), [&](const std::vector<WinPath>& chosen) {
            testing::FakeDialogs dialogs;
            dialogs.chosen_many = chosen;
            const Snapshot s = add_items(*c, dialogs, testing::TestWindow(), ItemKind::Files);
            EXPECT_EQ(s.kind, "unlocked");
            return s.error;
        });
    EXPECT_EQ(lock(*c).kind, "locked");
}

// A vault path holding a name Windows cannot hold, in a folder or as the file's name, is
// refused before anything is made: no folder, no image, nothing new the simulator knows of,
// and the user's vault stays remembered as it was.
TEST_F(EndToEnd, ACreateAtANameWindowsCannotHoldIsRefusedBeforeAnythingIsMade) {
    vault_ = temp_.win("mine/v.vhdx");
    ASSERT_NO_FATAL_FAILURE(seed("mine/v.vhdx"));
    auto c = controller(vault_);
    ASSERT_EQ(refresh(*c).kind, "locked");
    const auto mine = testing::read_tree(temp_.host("mine"));
    const auto simulated = testing::read_tree(psim::psim_folder());
    // The host path the refusal shows: the folder where it really lies, and the name.
    const auto shown = [&](std::string_view folder, std::string_view name) {
#ifdef _WIN32
        const std::string real = temp_.exists(folder) ? normalize_path(temp_.win(folder)).text()
                                                      : temp_.win(folder).text();
        return real + "\\" + std::string(name);
#else
        return temp_.host(folder).string() + "/" + std::string(name);
#endif
    };
    const struct {
        const char* path;
        const char* folder; // where the refused name lies, and the name
        const char* name;
        bool device_file = false;
    } rows[] = {
        {"new/a\"b/v.vhdx", "new", "a\"b"},        {"mine/v\"w.vhdx", "mine", "v\"w.vhdx"},
        {"new/CON/v.vhdx", "new", "CON"},          {"mine/aux.vhdx", "mine", "aux.vhdx", true},
        {"new/dot./deeper/v.vhdx", "new", "dot."}, {"new/a|b/c?d/v.vhdx", "new", "a|b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const Snapshot s = create_vault(*c, temp_.win(row.path), Secret(password));
        std::string text =
            "\"" + shown(row.folder, row.name) + "\" has a name that Windows cannot hold.";
#ifdef _WIN32
        if (row.device_file) {
            // Windows itself resolves the chosen path to its device, which is no .vhdx file.
            text = "Choose a .vhdx file for the new Pellary.";
        }
#endif
        EXPECT_EQ(s.error, text);
        EXPECT_EQ(s.vault_path, vault_.text());
        EXPECT_EQ(s.kind, "locked");
        EXPECT_FALSE(temp_.exists("new"));
        EXPECT_EQ(testing::read_tree(temp_.host("mine")), mine);
        EXPECT_FALSE(temp_.exists("settings/settings.json"));
        EXPECT_EQ(testing::read_tree(psim::psim_folder()), simulated);
    }
}

// A format that ends just after it attached the staging image, before the image has a
// partition: the clean-up still detaches the image, and deletes it.
TEST_F(EndToEnd, AFormatKilledAfterAttachingLeavesNothingAttached) {
    psim::set_fault(psim::Fault::KilledAfterMount);
    std::filesystem::create_directories(temp_.host("vaults"));
    auto created = production_parts().backend->create(temp_.win("vaults/v.vhdx"), password);
    psim::clear_fault(psim::Fault::KilledAfterMount);
    EXPECT_EQ(created, VaultResult<void>(std::unexpected(VaultError::invalid_response())));
    const auto attached = psim::attached_images();
    ASSERT_OK(attached);
    EXPECT_EQ(*attached, std::vector<std::string>{});
    EXPECT_TRUE(listing("vaults").empty());
}

} // namespace
} // namespace pellary
