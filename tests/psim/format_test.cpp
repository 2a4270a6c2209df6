// The format script end to end: the runner starts the simulator on a blank dynamic VHDX, the
// script partitions, formats, encrypts, restricts, locks and detaches it, and the program's own
// inspection, the access lists and a later unlock show what it left.
#include "bitlocker/disk_status.h"
#include "dotnet.h"
#include "imagekit.h"
#include "platform/directory_listing.h"
#include "platform/files.h"
#include "platform/session_info.h"
#include "platform/win_constants.h"
#include "powershell/script_runner.h"
#include "psim_run.h"
#include "storage.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "vhdx/vault_file.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace pellary {
namespace {

using namespace std::chrono_literals;
using psim::Ace;

constexpr std::string_view password = "correct horse battery";
// The SID that each expected access list in this file pairs with the simulator's own account.
constexpr std::string_view system_sid = "S-1-5-18";

// Builds an expected access entry granting "F" to sid, with the fields ordered sid, rights, object
// inherit, container inherit, inherit-only, inherited. For the volume root (folder true) both
// inherit flags are set so that files made inside receive the entry. For the image file both are
// clear. The last two are always false because the format script sets these entries explicitly.
Ace full_control(std::string_view sid, bool folder) {
    return Ace{std::string(sid), "F", folder, folder, false, false};
}

// Each test starts from a blank VHDX saved on the host at "my vaults/v.vhdx". A single runner
// serves every operation the test performs on it.
class Format : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets the simulator's disk records before the image is made, so an earlier test's vault
        // cannot be confused with this one.
        testing::forget_simulated_disks();
        // A folder name with a blank: icacls.exe gets the image path as Windows parses it.
        std::filesystem::create_directories(temp_.host("my vaults"));
        // A fatal failure here stops SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(imagekit::make_vhdx({}).file.save(temp_.host("my vaults/v.vhdx")));
        // The runner and the simulator get the Windows form of the path the host just wrote.
        image_ = temp_.win("my vaults/v.vhdx");
        psim::set_fault(psim::Fault::SkipSleep);
    }

    // Sends the owner (JSON null unless given) and the image path as the request, and `with` as
    // the password. Format gets 600 seconds, where every other operation in this file gets 30.
    VaultResult<nlohmann::json> format(nlohmann::json owner = nullptr,
                                       std::string_view with = password) {
        const nlohmann::json request = {{"owner", owner}, {"path", image_.text()}};
        return runner_.run(ScriptOp::Format, request, with, 600s);
    }
    // When the status query returns an error, this reports DetachedDisk in its place.
    DiskStatus status() {
        const auto status = query_status(runner_, image_, 30s);
        return status ? *status : DiskStatus(DetachedDisk{});
    }
    // Reads the root access list from the simulator's volume record, or an empty list when the
    // image has no record, as after a format that stopped before making a volume.
    std::vector<Ace> root_access() {
        const auto volume = psim::volume_record(image_);
        return volume ? volume->root_acl : std::vector<Ace>{};
    }

    // Gives both the host path for writing images and the Windows path for the runner.
    testing::TempFolder temp_;
    WinPath image_;
    PowerShellRunner runner_;
};

// The account the simulator runs as: the signed-in user's, with the machine's name as domain.
std::string own_account() {
    return query_session_info(SessionInfo::DomainName).value_or("PELLARY") + "\\" +
           query_session_info(SessionInfo::UserName).value_or("user");
}

// The names in D:\ besides "." and "..". An empty drive root lists nothing at all on Windows:
// FindFirstFileExW answers "file not found" there.
std::vector<std::u16string> root_entries() {
    std::vector<std::u16string> names;
    auto listing = DirectoryListing::open(WinPath(u"D:\\"));
    // Any error other than file-not-found is recorded as a test failure, but an empty list is
    // still returned.
    if (!listing) {
        EXPECT_EQ(listing.error().code(), win::error_file_not_found);
        return names;
    }
    for (;;) {
        auto entry = listing->next();
        // next() gives an error, or an empty value once the listing ends; EXPECT_OK passes for the
        // end and records a failure only for an error.
        if (!entry || !*entry) {
            EXPECT_OK(entry);
            return names;
        }
        if ((*entry)->name != u"." && (*entry)->name != u"..") {
            names.push_back((*entry)->name);
        }
    }
}

TEST_F(Format, MakesAVaultThatOnlyItsAccountsMayOpen) {
    // A successful format reports only attached:false, and the status and the program's own file
    // inspection must agree that the image is detached and protected.
    const auto formatted = format();
    ASSERT_OK(formatted);
    EXPECT_EQ(formatted->dump(), R"({"attached":false})");
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
    EXPECT_EQ(validate_vault_file(image_), VolumeKind::Protected);

    // Only the simulator's process account and the system SID may appear: inheritable on the root,
    // plain on the image file, and in that order.
    const std::string me = psim::process_account().sid;
    EXPECT_EQ(root_access(),
              (std::vector<Ace>{full_control(me, true), full_control(system_sid, true)}));
    EXPECT_EQ(psim::file_access(image_),
              (std::vector<Ace>{full_control(me, false), full_control(system_sid, false)}));
    const auto volume = psim::volume_record(image_);
    ASSERT_OK(volume);
    // 16 | 8192 is 8208, so the check also fails if any other attribute bit is set.
    EXPECT_EQ(volume->root_attributes, 16 | 8192) << "a directory, not content-indexed";
    EXPECT_EQ(volume->protectors, std::vector<std::string>{"Password"});
    // The salt must be 32 bytes long; its value is random, so only its size is checked.
    EXPECT_EQ(volume->salt.size(), 32u);
    EXPECT_EQ(volume->verifier.find(password), std::string::npos);
}

TEST_F(Format, UnlockedVaultKeepsItsFilesAcrossLockAndUnlock) {
    ASSERT_OK(format());
    // A wrong password must be refused with BadPassword before the right one is tried, so the
    // refusal cannot have left the vault unusable.
    EXPECT_EQ(
        runner_.run(ScriptOp::Unlock, path_request(image_), "wrong password", 30s).error().kind(),
        VaultError::Kind::BadPassword);
    const auto unlocked = runner_.run(ScriptOp::Unlock, path_request(image_), password, 30s);
    ASSERT_OK(unlocked);
    // The unlock answer must describe the vault mounted at D:\.
    EXPECT_EQ(parse_disk_status(image_, *unlocked),
              DiskStatus(AttachedDisk{image_, "D:\\", 1, true, false}));
    // The probe is gone: the root is empty.
    EXPECT_EQ(root_entries(), std::vector<std::u16string>{});
    {
        // The braces close the new file's handle before Lock runs, so the test itself holds
        // nothing open on D:.
        auto note =
            create_file(WinPath(u"D:\\note.txt"), win::generic_write, 0, win::create_new, 0);
        ASSERT_OK(note);
    }
    ASSERT_OK(runner_.run(ScriptOp::Lock, path_request(image_), std::nullopt, 30s));
    // Once locked, D:\note.txt cannot even be opened for its attributes; after the next unlock it
    // opens again, which shows the file outlived the lock.
    EXPECT_FALSE(create_file(WinPath(u"D:\\note.txt"), win::file_read_attributes,
                             win::file_share_read, win::open_existing, 0));
    ASSERT_OK(runner_.run(ScriptOp::Unlock, path_request(image_), password, 30s));
    EXPECT_OK(create_file(WinPath(u"D:\\note.txt"), win::file_read_attributes, win::file_share_read,
                          win::open_existing, 0));
}

// Who may open the vault's root, and a file made in it later, as Get-Acl shows them.
TEST_F(Format, NewFilesInTheVaultInheritOnlyTheAllowedAccounts) {
    ASSERT_OK(format());
    ASSERT_OK(runner_.run(ScriptOp::Unlock, path_request(image_), password, 30s));
    ASSERT_OK(create_file(WinPath(u"D:\\note.txt"), win::generic_write, 0, win::create_new, 0));
    // Runs Get-Acl in the simulator for the root and for the new file. GetAccessRules($true,
    // $true, SecurityIdentifier) lists explicit and inherited rules with SIDs as identities, one
    // "path sid rights inherited" line each.
    const auto listed = testing::run_psim(
        "Import-Module -Name ([IO.Path]::Combine($env:SystemRoot, "
        "'System32\\WindowsPowerShell\\v1.0\\Modules\\Microsoft.PowerShell.Security'))\n"
        "foreach ($path in @('D:\\', 'D:\\note.txt')) {\n"
        "    (Get-Acl -LiteralPath $path).GetAccessRules($true, $true, "
        "[Security.Principal.SecurityIdentifier]) | ForEach-Object { [Console]::Out.WriteLine("
        "\"$path $($_.IdentityReference.Value) $($_.FileSystemRights) $($_.IsInherited)\") }\n"
        "}\n",
        "");
    const std::string me = psim::process_account().sid;
    // The root's two entries are explicit (False) and the file's are inherited (True). No other
    // account may appear, and every line ends in CRLF as the console writes it.
    EXPECT_EQ(listed.output, "D:\\ " + me +
                                 " FullControl False\r\nD:\\ S-1-5-18 FullControl False\r\n" +
                                 "D:\\note.txt " + me + " FullControl True\r\n" +
                                 "D:\\note.txt S-1-5-18 FullControl True\r\n")
        << listed.errors;
}

TEST_F(Format, OwnerIsGrantedOnceBesideTheProcessAccount) {
    const std::string me = psim::process_account().sid;
    // Registering the SID under PELLARY\ann lets the format script resolve the owner name to it.
    const std::string ann = "S-1-5-21-3623811015-3361044348-30300820-1002";
    psim::add_machine_account("PELLARY\\ann", ann);
    ASSERT_OK(format("PELLARY\\ann"));
    // The owner sits between the process account and the system SID, each with one entry.
    EXPECT_EQ(root_access(), (std::vector<Ace>{full_control(me, true), full_control(ann, true),
                                               full_control(system_sid, true)}));

    temp_.write("w.vhdx", "");
    // A second blank image, so the second format starts from a detached, unformatted disk.
    ASSERT_TRUE(imagekit::make_vhdx({}).file.save(temp_.host("w.vhdx")));
    image_ = temp_.win("w.vhdx");
    // This owner names the process account itself, so it must not add a second entry for that SID.
    ASSERT_OK(format(own_account()));
    EXPECT_EQ(root_access(),
              (std::vector<Ace>{full_control(me, true), full_control(system_sid, true)}));
}

// A new image in the file (the index) of a deleted vault, as a file system may hand it out at
// once: it is another disk, so it formats, whether the deleted vault was recorded by its file and
// disk GUID or, before disks were known by their GUID, by its file alone.
TEST_F(Format, AnImageInTheFileOfADeletedVaultIsANewDisk) {
    // Runs once per way a deleted vault can be recorded; SCOPED_TRACE labels any failure with the
    // key's number.
    for (const psim::RecordKey key : {psim::RecordKey::FileAndDisk, psim::RecordKey::FileAlone}) {
        SCOPED_TRACE(static_cast<int>(key));
        // The key's number in the file name keeps each pass's images apart.
        const std::string name = "my vaults/" + std::to_string(static_cast<int>(key));
        ASSERT_TRUE(imagekit::make_vhdx({}).file.save(temp_.host(name + " deleted.vhdx")));
        image_ = temp_.win(name + " deleted.vhdx");
        ASSERT_OK(format());
        // The formatted vault's identity is taken before its file is deleted, then handed to the
        // new image by reuse_file_index under the chosen key.
        const auto deleted = psim::Storage::identity_of(image_);
        ASSERT_OK(deleted);
        std::filesystem::remove(temp_.host(name + " deleted.vhdx"));
        ASSERT_TRUE(imagekit::make_vhdx({}).file.save(temp_.host(name + ".vhdx")));
        image_ = temp_.win(name + ".vhdx");
        ASSERT_OK(psim::reuse_file_index(*deleted, image_, key));

        // Formatting must succeed even though the new image carries the deleted vault's file
        // identity.
        ASSERT_OK(format());
        EXPECT_EQ(validate_vault_file(image_), VolumeKind::Protected);
    }
}

// One planted fault: name becomes the test name, fault and content go to psim::set_fault, and
// error is the exact VaultError that format must return.
struct Failure {
    std::string_view name;
    psim::Fault fault;
    std::string_view content;
    VaultError error;
};

// Inherits Format's SetUp, so every case starts from a blank image with SkipSleep already set
// before its own fault is planted.
class FormatFailure : public Format, public ::testing::WithParamInterface<Failure> {};

// Every failure leaves the image detached.
TEST_P(FormatFailure, EndsWithItsMessageAndTheImageDetached) {
    // For IcaclsFails, content gives the exit code and the step: "5 root" yields "icacls exit 5"
    // in the root message, and "1332 file" yields "exit 1332" in the file message.
    psim::set_fault(GetParam().fault, GetParam().content);
    // Compares the whole error, kind and text, not only the kind.
    EXPECT_EQ(format().error(), GetParam().error);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FormatFailure,
    ::testing::Values(
        Failure{"no drive letter", psim::Fault::NoLetter, "",
                VaultError::invalid_response(
                    "Windows did not assign a drive letter to the new Pellary.")},
        Failure{"encryption never ends", psim::Fault::EncryptionStalls, "",
                VaultError::invalid_response("BitLocker did not finish encrypting the new Pellary "
                                             "(EncryptionInProgress).")},
        Failure{"a second protector", psim::Fault::ExtraProtector, "",
                VaultError::invalid_response("The new Pellary has unexpected BitLocker key "
                                             "protectors: Password, RecoveryPassword.")},
        Failure{"root access", psim::Fault::IcaclsFails, "5 root",
                VaultError::failed("Could not restrict access to the new Pellary (icacls exit "
                                   "5).")},
        Failure{"file access", psim::Fault::IcaclsFails, "1332 file",
                VaultError::failed("Could not restrict access to the new Pellary file (icacls "
                                   "exit 1332).")}),
    [](const auto& info) { return testing::case_name(info.param.name); });

// The unknown account name must appear verbatim in the message, and the image must end detached.
TEST_F(Format, UnknownOwnerFailsNamingIt) {
    EXPECT_EQ(format("NOBODY\\ghost").error(),
              VaultError::failed("Could not find the signed-in Windows account (NOBODY\\ghost)."));
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

TEST_F(Format, EmptyPasswordAttachesNothing) {
    // An empty password must be refused before any volume exists, which is why no volume record
    // may follow.
    EXPECT_EQ(format(nullptr, "").error().kind(), VaultError::Kind::InvalidPassword);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
    EXPECT_FALSE(psim::volume_record(image_));
}

} // namespace
} // namespace pellary
