// Faults planted in the program's script texts must change what a test sees. Each row of the
// table replaces text in one composed script (wrapper, prelude and operation script, as the
// program sends it) and names the scenario that should notice; the simulator runs the scenario
// once with the program's script and once with the mutated one, and the two outcomes (the
// output with its marker line, the exit code, and the simulated disks afterwards) must differ.
// The simulator runs the texts directly, so no program is rebuilt.
#include "dotnet.h"
#include "imagekit.h"
#include "powershell/script_exchange.h"
#include "powershell/scripts.h"
#include "psim_run.h"
#include "storage.h"
#include "support/test_support.h"
#include "vhdx/vault_file.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace pellary {
namespace {

// The password every seeded vault uses, apart from the non-ASCII scenario.
constexpr std::string_view password = "correct horse battery";
// The SID registered for PELLARY\ann in the FormatOwner scenario.
const std::string ann_sid = "S-1-5-21-3623811015-3361044348-30300820-1002";

// Each scenario fixes the disks set up beforehand and the standard input that the final script run
// reads; ScenarioRun::set_up gives both.
enum class Scenario {
    StatusDetached,
    StatusUnlocked,
    UnlockRight,
    UnlockWrong,
    UnlockWrongAttached,
    UnlockEmptyPassword,
    UnlockCrLfPassword,
    UnlockNonAsciiPassword,
    UnlockNoVault,
    UnlockOpenWrongPassword,
    UnlockSuspended,
    UnlockAutoUnlock,
    LockUnlocked,
    LockBusy,
    LockSuspendedOpen,
    LockTwoPartitions,
    Format,
    FormatOwner,
    FormatUnknownOwner,
    FormatFileAccessFails,
};

// op selects the composed script, replacements are applied in order to that script, and scenario
// is the run that must notice the change.
struct Mutation {
    std::string_view name;
    ScriptOp op;
    std::vector<std::pair<std::string_view, std::string_view>> replacements;
    Scenario scenario;
};

// Text found exactly once in the composed script, and what replaces it.
const Mutation mutations[] = {
    // The error wrapper and the prelude.
    {"wrapper keeps the message as the code",
     ScriptOp::Unlock,
     {{"$code = $Matches[1]", "$code = $Matches[2]"}},
     Scenario::UnlockWrong},
    {"wrapper exits with 0 after an error",
     ScriptOp::Unlock,
     {{"exit 1\n}", "exit 0\n}"}},
     Scenario::UnlockWrong},
    {"errors do not stop the script",
     ScriptOp::Unlock,
     {{"$ErrorActionPreference = 'Stop'", "$ErrorActionPreference = 'Continue'"}},
     Scenario::UnlockWrong},
    {"BitLocker imported before CimCmdlets",
     ScriptOp::Status,
     {{"'CimCmdlets', 'Storage', 'BitLocker'", "'Storage', 'BitLocker', 'CimCmdlets'"}},
     Scenario::StatusUnlocked},
    {"input read in the console's own code page",
     ScriptOp::Unlock,
     {{"[Console]::InputEncoding = $utf8\n", ""}},
     Scenario::UnlockNonAsciiPassword},
    {"password read past the line feed",
     ScriptOp::Unlock,
     {{"if ($next -lt 0 -or $next -eq 10) { break }", "if ($next -lt 0) { break }"}},
     Scenario::UnlockRight},
    {"carriage return kept in the password",
     ScriptOp::Unlock,
     {{"if ($next -ne 13) {", "if ($true) {"}},
     Scenario::UnlockCrLfPassword},
    {"empty password accepted",
     ScriptOp::Unlock,
     {{"if ($password.Length -eq 0)", "if ($password.Length -lt 0)"}},
     Scenario::UnlockEmptyPassword},
    {"reserved partition counted as data",
     ScriptOp::Status,
     {{"$_.Type -eq 'Basic'", "$_.Type -ne 'Basic'"}},
     Scenario::StatusUnlocked},
    {"missing data partition accepted",
     ScriptOp::Unlock,
     {{"if ($partitions.Count -ne 1)", "if ($partitions.Count -gt 1)"}},
     Scenario::UnlockNoVault},
    {"detached image described as attached",
     ScriptOp::Status,
     {{"if (-not $image.Attached) { return", "if ($image.Attached) { return"}},
     Scenario::StatusDetached},
    {"lock status taken from protection",
     ScriptOp::Status,
     {{"lockStatus = [string]$bitLocker.LockStatus",
       "lockStatus = [string]$bitLocker.ProtectionStatus"}},
     Scenario::StatusUnlocked},
    {"wrong disk number",
     ScriptOp::Status,
     {{"disk = [int]$image.Number", "disk = [int]$image.Number + 1"}},
     Scenario::StatusUnlocked},
    // The status script.
    {"status of the wrong request member",
     ScriptOp::Status,
     {{"Write-Result (Get-VaultState $request.path)",
       "Write-Result (Get-VaultState $request.owner)"}},
     Scenario::StatusUnlocked},
    // The unlock script.
    {"unlock attaches only an attached image",
     ScriptOp::Unlock,
     {{"if (-not $image.Attached) {\n    Mount-DiskImage",
       "if ($image.Attached) {\n    Mount-DiskImage"}},
     Scenario::UnlockRight},
    {"unlock attaches the image read-only",
     ScriptOp::Unlock,
     {{"-Access ReadWrite", "-Access ReadOnly"}},
     Scenario::UnlockRight},
    {"encrypted volume refused as unencrypted",
     ScriptOp::Unlock,
     {{"if ($bitLocker.VolumeStatus -eq 'FullyDecrypted') {",
       "if ($bitLocker.VolumeStatus -ne 'FullyDecrypted') {"}},
     Scenario::UnlockRight},
    {"open volume locked again",
     ScriptOp::Unlock,
     {{"$bitLocker.LockStatus -eq 'Unlocked' -and $bitLocker.ProtectionStatus -ne 'On'",
       "$bitLocker.LockStatus -eq 'Unlocked' -or $bitLocker.ProtectionStatus -ne 'On'"}},
     Scenario::UnlockOpenWrongPassword},
    {"Unlock-BitLocker tried only on an unlocked volume",
     ScriptOp::Unlock,
     {{"if ($bitLocker.LockStatus -eq 'Locked') {", "if ($bitLocker.LockStatus -eq 'Unlocked') {"}},
     Scenario::UnlockRight},
    {"wrong error code of a failed authentication",
     ScriptOp::Unlock,
     {{"-eq -2144272345", "-eq -2144272346"}},
     Scenario::UnlockWrong},
    {"bad password reported as busy",
     ScriptOp::Unlock,
     {{"Fail 'bad_password'", "Fail 'busy'"}},
     Scenario::UnlockWrong},
    {"no detach after a failed unlock",
     ScriptOp::Unlock,
     {{"if ($attachedHere) {", "if ($false) {"}},
     Scenario::UnlockWrong},
    {"image attached before detached after a failed unlock",
     ScriptOp::Unlock,
     {{"if ($attachedHere) {", "if ($true) {"}},
     Scenario::UnlockWrongAttached},
    {"automatic unlocking left on",
     ScriptOp::Unlock,
     {{"if ($bitLocker.AutoUnlockEnabled) {", "if ($false) {"}},
     Scenario::UnlockAutoUnlock},
    {"suspended volume not resumed before unlocking",
     ScriptOp::Unlock,
     {{"        Resume-BitLocker -MountPoint $volume.MountPoint | Out-Null\n        try {",
       "        try {"}},
     Scenario::UnlockSuspended},
    {"no drive letter asked for",
     ScriptOp::Unlock,
     {{"    if (-not $volume.DriveLetter) {\n        Add-PartitionAccessPath",
       "    if ($false) {\n        Add-PartitionAccessPath"}},
     Scenario::UnlockRight},
    // The lock script.
    {"lock ends early on an attached image",
     ScriptOp::Lock,
     {{"if (-not $image.Attached) {\n    Write-Result",
       "if ($image.Attached) {\n    Write-Result"}},
     Scenario::LockUnlocked},
    {"lock skipped for an encrypted volume",
     ScriptOp::Lock,
     {{"$bitLocker.VolumeStatus -ne 'FullyDecrypted'",
       "$bitLocker.VolumeStatus -eq 'FullyDecrypted'"}},
     Scenario::LockBusy},
    {"suspended volume locked without its protection",
     ScriptOp::Lock,
     {{"if ($bitLocker.ProtectionStatus -ne 'On') {\n            Resume-BitLocker",
       "if ($false) {\n            Resume-BitLocker"}},
     Scenario::LockSuspendedOpen},
    {"lock forced",
     ScriptOp::Lock,
     {{"Lock-BitLocker -MountPoint $volume.MountPoint | Out-Null",
       "Lock-BitLocker -MountPoint $volume.MountPoint -ForceDismount | Out-Null"}},
     Scenario::LockBusy},
    {"image left attached after locking",
     ScriptOp::Lock,
     {{"Dismount-DiskImage -ImagePath $path -StorageType VHDX | Out-Null\nWrite-Result",
       "Write-Result"}},
     Scenario::LockUnlocked},
    {"disk without one data partition not detached",
     ScriptOp::Lock,
     {{"try { $volume = Get-VaultVolume $image } catch { $volume = $null }",
       "$volume = Get-VaultVolume $image"}},
     Scenario::LockTwoPartitions},
    // The format script.
    {"format attaches the image read-only",
     ScriptOp::Format,
     {{"-Access ReadWrite", "-Access ReadOnly"}},
     Scenario::Format},
    {"wrong volume label",
     ScriptOp::Format,
     {{"-NewFileSystemLabel 'Pellary'", "-NewFileSystemLabel 'Vault'"}},
     Scenario::Format},
    {"no drive letter for the new volume",
     ScriptOp::Format,
     {{"Add-PartitionAccessPath -DiskNumber $image.Number -PartitionNumber "
       "$partition.PartitionNumber -AssignDriveLetter | Out-Null\n",
       ""}},
     Scenario::Format},
    {"encryption never switched on",
     ScriptOp::Format,
     {{"Enable-BitLocker -MountPoint $mountPoint", "Get-BitLockerVolume -MountPoint $mountPoint"},
      {"-EncryptionMethod XtsAes256 -UsedSpaceOnly -PasswordProtector -Password $password "
       "-WarningAction SilentlyContinue",
       ""}},
     Scenario::Format},
    {"encryption deadline already passed",
     ScriptOp::Format,
     {{"(Get-Date).AddMinutes(5)", "(Get-Date).AddMinutes(-5)"}},
     Scenario::Format},
    {"wrong protector count",
     ScriptOp::Format,
     {{"$protectors.Count -ne 1", "$protectors.Count -ne 2"}},
     Scenario::Format},
    {"owner left out",
     ScriptOp::Format,
     {{"if ($request.owner) {", "if (-not $request.owner) {"}},
     Scenario::FormatOwner},
    {"unknown owner reported with the wrong code",
     ScriptOp::Format,
     {{"Fail 'failed' \"Could not find the signed-in",
       "Fail 'invalid_response' \"Could not find the signed-in"}},
     Scenario::FormatUnknownOwner},
    {"root granted modify only",
     ScriptOp::Format,
     {{"\"*$($_):(OI)(CI)F\"", "\"*$($_):(OI)(CI)M\""}},
     Scenario::Format},
    {"root grants added beside the old ones",
     ScriptOp::Format,
     {{"& $icacls $root '/inheritance:r' '/grant:r'", "& $icacls $root '/inheritance:r' '/grant'"}},
     Scenario::Format},
    {"other accounts not removed",
     ScriptOp::Format,
     {{"            & $icacls $root '/remove' $others '/Q' | Out-Null\n", ""}},
     Scenario::Format},
    {"other accounts neither removed nor looked for",
     ScriptOp::Format,
     {{"            & $icacls $root '/remove' $others '/Q' | Out-Null\n", ""},
      {" -or @(Get-OtherAccess $root $allowed).Count -gt 0", ""}},
     Scenario::Format},
    {"root left content-indexed",
     ScriptOp::Format,
     {{"$rootItem.Attributes -bor [IO.FileAttributes]::NotContentIndexed",
       "$rootItem.Attributes -band [IO.FileAttributes]::NotContentIndexed"}},
     Scenario::Format},
    {"probe compared the wrong way",
     ScriptOp::Format,
     {{"-ne 'pellary-create-check'", "-eq 'pellary-create-check'"}},
     Scenario::Format},
    {"probe left behind",
     ScriptOp::Format,
     {{"    Remove-Item -LiteralPath $probe -Force\n", ""}},
     Scenario::Format},
    {"image left attached after formatting",
     ScriptOp::Format,
     {{"    Dismount-DiskImage -ImagePath $path -StorageType VHDX | Out-Null\n}\n$fileGrants",
       "}\n$fileGrants"}},
     Scenario::Format},
    {"file keeps its inherited entries",
     ScriptOp::Format,
     {{"& $icacls $path '/inheritance:r'", "& $icacls $path '/inheritance:d'"}},
     Scenario::Format},
    {"file access failure reported with the wrong code",
     ScriptOp::Format,
     {{"Fail 'failed' \"Could not restrict access to the new Pellary file",
       "Fail 'invalid_response' \"Could not restrict access to the new Pellary file"}},
     Scenario::FormatFileAccessFails},
};

std::string replace_once(std::string text, std::string_view find, std::string_view replacement) {
    const std::size_t at = text.find(find);
    EXPECT_NE(at, std::string::npos) << "not in the script: " << find;
    EXPECT_EQ(text.find(find, at + 1), std::string::npos) << "more than once: " << find;
    if (at != std::string::npos) {
        text.replace(at, find.size(), replacement);
    }
    return text;
}

// One run of a scenario in a prefix of its own.
class ScenarioRun {
public:
    // Writes a placeholder file named like an image; the Format scenarios replace it with a real
    // blank VHDX, and UnlockNoVault keeps it to have no vault.
    explicit ScenarioRun(Scenario scenario) : scenario_(scenario) {
        testing::forget_simulated_disks();
        temp_.write("v.vhdx", "image");
        image_ = temp_.win("v.vhdx");
    }

    // Sets the scenario up with the program's own scripts, then runs `script` as its last step.
    std::string outcome(const std::string& script) {
        set_up();
        const auto run = testing::run_psim(script, input_);
        // Everything a run shows is gathered into one JSON text; dump(1) indents it so that a
        // differing outcome prints readably, and comparing the strings compares every part.
        nlohmann::json outcome = {{"output", run.output},
                                  {"exit", run.exit_code},
                                  {"errors", run.errors},
                                  {"disks", disks()}};
        return outcome.dump(1);
    }

private:
    // The request line that each script reads first: the image path as JSON, ended by a line feed.
    std::string request() const { return nlohmann::json{{"path", image_.text()}}.dump() + "\n"; }
    void run_program_script(ScriptOp op, std::string_view stdin_text) {
        // Setup steps run the program's unmutated script, so only the final run can show the
        // mutation's effect.
        const auto run = testing::run_psim(compose_script(op), stdin_text);
        ASSERT_EQ(run.exit_code, 0u) << run.output << run.errors;
    }
    void seed(psim::Volume volume = {}) { ASSERT_OK(psim::seed_vault(image_, password, volume)); }
    // Seeds a vault, then runs the real Unlock script with the right password, which must exit
    // with 0.
    void unlocked() {
        seed();
        run_program_script(ScriptOp::Unlock, request() + std::string(password) + "\n");
    }
    // A vault whose protection status is "Off", attached without unlocking it through the program.
    void suspended_and_attached() {
        psim::Volume volume;
        volume.protection_status = "Off";
        seed(volume);
        ASSERT_OK(psim::attach_image(image_));
    }
    // Overwrites the placeholder with a blank VHDX. owner_json is spliced in as raw JSON, so
    // "null" gives {"owner":null,"path":...} and a quoted name gives a string, followed by a line
    // holding the password.
    void blank_image(std::string owner_json) {
        ASSERT_TRUE(imagekit::make_vhdx({}).file.save(temp_.host("v.vhdx")));
        psim::set_fault(psim::Fault::SkipSleep);
        input_ = R"({"owner":)" + owner_json + R"(,"path":)" +
                 nlohmann::json(image_.text()).dump() + "}\n" + std::string(password) + "\n";
    }

    // By default the input is the request alone, which is all the Status and Lock scripts read.
    void set_up() {
        const std::string with_password = request() + std::string(password) + "\n";
        input_ = request();
        switch (scenario_) {
        case Scenario::StatusDetached:
            seed();
            break;
        case Scenario::StatusUnlocked:
            unlocked();
            break;
        case Scenario::UnlockRight:
            seed();
            input_ = with_password;
            break;
        case Scenario::UnlockWrong:
            seed();
            input_ = request() + "wrong password\n";
            break;
        // The image is attached before the failed unlock, so a script that detaches after any
        // failure would change the attachment this run shows.
        case Scenario::UnlockWrongAttached:
            seed();
            ASSERT_OK(psim::attach_image(image_));
            input_ = request() + "wrong password\n";
            break;
        case Scenario::UnlockEmptyPassword:
            seed();
            // An empty password line right after the request.
            input_ = request() + "\n";
            break;
        case Scenario::UnlockCrLfPassword:
            seed();
            // The password ends in CRLF instead of LF, so the CR must be dropped for it to match.
            input_ = request() + std::string(password) + "\r\n";
            break;
        case Scenario::UnlockNonAsciiPassword:
            // The same multi-byte UTF-8 bytes are both seeded and typed, so the password matches
            // only if the input is read as UTF-8.
            ASSERT_OK(psim::seed_vault(image_, "p\xc3\xa4sswort-gr\xc3\xbc\xc3\x9f", {}));
            input_ = request() + "p\xc3\xa4sswort-gr\xc3\xbc\xc3\x9f\n";
            break;
        // No seeding: the image file holds only the placeholder text.
        case Scenario::UnlockNoVault:
            input_ = with_password;
            break;
        // The vault is already open when a wrong password arrives.
        case Scenario::UnlockOpenWrongPassword:
            unlocked();
            input_ = request() + "wrong password\n";
            break;
        case Scenario::UnlockSuspended:
            suspended_and_attached();
            input_ = with_password;
            break;
        case Scenario::UnlockAutoUnlock: {
            psim::Volume volume;
            volume.auto_unlock = true;
            seed(volume);
            input_ = with_password;
            break;
        }
        case Scenario::LockUnlocked:
            unlocked();
            break;
        // The Busy fault is planted only after the unlock, so the setup unlock is unaffected and
        // only the Lock run meets it.
        case Scenario::LockBusy:
            unlocked();
            psim::set_fault(psim::Fault::Busy);
            break;
        case Scenario::LockSuspendedOpen:
            suspended_and_attached();
            break;
        // A vault with two partitions, attached before the Lock run.
        case Scenario::LockTwoPartitions: {
            psim::Volume volume;
            volume.partitions = 2;
            seed(volume);
            ASSERT_OK(psim::attach_image(image_));
            break;
        }
        case Scenario::Format:
            blank_image("null");
            break;
        case Scenario::FormatOwner:
            psim::add_machine_account("PELLARY\\ann", ann_sid);
            blank_image(R"("PELLARY\\ann")");
            break;
        case Scenario::FormatUnknownOwner:
            blank_image(R"("NOBODY\\ghost")");
            break;
        // Exit code 5 on the image-file step, so the format fails at its last restriction.
        case Scenario::FormatFileAccessFails:
            blank_image("null");
            psim::set_fault(psim::Fault::IcaclsFails, "5 file");
            break;
        }
    }

    // What the simulated disks show afterwards: the image's volume and attachment without the
    // random salt, whether the password opens it, its access lists, the files of the volume,
    // and what the program's inspection makes of the image file.
    nlohmann::json disks() {
        nlohmann::json disks;
        // Volume fields appear only when the simulator has a record for the image.
        if (const auto volume = psim::volume_record(image_)) {
            disks["protection"] = volume->protection_status;
            disks["volumeStatus"] = volume->volume_status;
            disks["autoUnlock"] = volume->auto_unlock;
            disks["partitions"] = volume->partitions;
            disks["fileSystem"] = volume->file_system;
            disks["label"] = volume->label;
            disks["protectors"] = volume->protectors;
            // Records whether the test password still opens the volume, not the stored verifier
            // itself.
            disks["opens"] = psim::Storage::password_matches(*volume, password);
            disks["rootAttributes"] = volume->root_attributes;
            // The root list keeps all six entry fields; the file list below keeps only sid, rights
            // and inherited.
            for (const psim::Ace& ace : volume->root_acl) {
                disks["root"].push_back({ace.sid, ace.rights, ace.object_inherit,
                                         ace.container_inherit, ace.inherit_only, ace.inherited});
            }
        }
        if (const auto acl = psim::file_access(image_)) {
            for (const psim::Ace& ace : *acl) {
                disks["file"].push_back({ace.sid, ace.rights, ace.inherited});
            }
        }
        // A sorted, duplicate-free set of file names under the simulator's volumes folder. The
        // error_code overload ends the walk at once when the folder is missing, so that case gives
        // an empty set instead of throwing.
        std::set<std::string> files;
        std::error_code absent;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 psim::psim_folder() / "volumes", absent)) {
            files.insert(entry.path().filename().string());
        }
        disks["files"] = files;
        std::ifstream state(psim::psim_folder() / "state.json");
        // Parsing with exceptions off yields a discarded value for a missing or unreadable state
        // file, so that case adds no "attached" entry.
        const auto json = nlohmann::json::parse(state, nullptr, false);
        if (!json.is_discarded() && json.contains("attached")) {
            // Only the attachment values are kept; their identity keys are dropped.
            for (const auto& [identity, attached] : json["attached"].items()) {
                disks["attached"].push_back(attached);
            }
        }
        const auto kind = validate_vault_file(image_);
        // A successful inspection stores its kind's number; an error stores -1 minus the error
        // kind, so error kind 0 gives -1 and kind 2 gives -3, never colliding with a successful
        // result.
        disks["inspection"] =
            kind ? static_cast<int>(*kind) : -1 - static_cast<int>(kind.error().kind());
        return disks;
    }

    Scenario scenario_;
    testing::TempFolder temp_;
    WinPath image_;
    std::string input_;
};

// Lets GoogleTest print a row by its name instead of its bytes.
void PrintTo(const Mutation& mutation, std::ostream* out) {
    *out << mutation.name;
}

class Mutated : public ::testing::TestWithParam<Mutation> {};

TEST_P(Mutated, ChangesWhatTheScenarioShows) {
    const Mutation& mutation = GetParam();
    // The replacements build on each other, so a later pair is searched for in text the earlier
    // pairs already changed.
    const std::string original = compose_script(mutation.op);
    std::string mutated = original;
    for (const auto& [find, replacement] : mutation.replacements) {
        mutated = replace_once(mutated, find, replacement);
    }
    // Stops the test when no replacement changed the script.
    ASSERT_NE(mutated, original);
    // Two separate runs of the same scenario, one with each script; the runs must differ in at
    // least one part of their outcome.
    const std::string expected = ScenarioRun(mutation.scenario).outcome(original);
    const std::string seen = ScenarioRun(mutation.scenario).outcome(mutated);
    EXPECT_NE(seen, expected) << "the mutation went unnoticed:\n" << seen;
}

INSTANTIATE_TEST_SUITE_P(Scripts, Mutated, ::testing::ValuesIn(mutations),
                         [](const auto& info) { return testing::case_name(info.param.name); });

// Checks that every script op has at least one mutation, since the set holds each op once, and
// that the table has at least 25 rows.
TEST(MutationTable, CoversEveryScriptAndThePrelude) {
    std::set<ScriptOp> ops;
    for (const Mutation& mutation : mutations) {
        ops.insert(mutation.op);
    }
    EXPECT_EQ(ops.size(), std::size(script_ops));
    EXPECT_GE(std::size(mutations), 25u);
}

} // namespace
} // namespace pellary
