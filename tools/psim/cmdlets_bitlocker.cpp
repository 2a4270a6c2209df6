// The BitLocker module over the simulated volumes. Its commands call the CIM commands inside,
// so they fail as Windows does when CimCmdlets was not imported first.
#include "base/secret.h"
#include "disk_writer.h"
#include "dotnet.h"
#include "simulated.h"

namespace pellary::psim {
namespace {

// FVE_E_FAILED_AUTHENTICATION, and the errors of a volume that cannot be locked or is not
// encrypted.
constexpr std::int64_t failed_authentication = -2144272345;
constexpr std::int64_t volume_in_use = -2144272370;
// Enable-BitLocker reuses this code for a drive that cannot be encrypted at all.
constexpr std::int64_t not_encrypted = -2144272372;

// Maps a name to an Enum of the given type through one table shared by every type. The lookup
// matches the name only, so "Off" and "None" give 0 whichever type asks, and
// enum_of("BitLockerVolumeStatus", "EncryptionInProgress") gives 2. A name missing from the table,
// such as a protector type not listed, goes to unsupported.
Enum enum_of(std::string type, std::string_view name) {
    static const std::vector<std::pair<std::string_view, std::int64_t>> numbers = {
        {"FullyDecrypted", 0},
        {"FullyEncrypted", 1},
        {"EncryptionInProgress", 2},
        {"Off", 0},
        {"On", 1},
        {"Unknown", 2},
        {"Unlocked", 0},
        {"Locked", 1},
        {"Password", 8},
        {"RecoveryPassword", 3},
        {"XtsAes256", 7},
        {"None", 0}};
    for (const auto& [known, number] : numbers) {
        if (known == name) {
            return Enum{std::move(type), std::string(name), number};
        }
    }
    unsupported("the " + type + " " + std::string(name));
}

// Every volume command reaches this through mount_point_of. Without Import-Module CimCmdlets, the
// script gets the CommandNotFoundException for Get-CimInstance, not a BitLocker error.
void check_cim(const CommandCall& call) {
    if (!call.interpreter.imported("CimCmdlets")) {
        cmdlet_error("The term 'Get-CimInstance' is not recognized as the name of a cmdlet, "
                     "function, script file, or operable program. Check the spelling of the "
                     "name, or if a path was included, verify that the path is correct and try "
                     "again.",
                     -2146233087, "System.Management.Automation.CommandNotFoundException");
    }
}

std::string mount_point_of(const CommandCall& call) {
    // The import check runs before -MountPoint is read, so a missing import is reported even when
    // the mount point is missing too.
    check_cim(call);
    return call.required_text("MountPoint");
}

// Resolves a mount point to its volume identity. It raises the path-not-found error both when
// nothing is mounted there and when the identity has no volume record. The later code dereferences
// storage.volume(identity) and storage.attachment(identity) unchecked on the strength of this.
std::string identity_of_mount(Storage& storage, const std::string& mount) {
    const auto identity = storage.identity_of_mount_point(mount);
    if (!identity || storage.volume(*identity) == nullptr) {
        cmdlet_error("The system cannot find the path specified. (Exception from HRESULT: "
                     "0x80070003)",
                     -2147024893);
    }
    return *identity;
}

// A status read moves an encryption in progress on; it ends after a few reads, with
// protection turned on, unless the fault keeps it going.
void advance_encryption(Storage& storage, const std::string& identity) {
    // Works on a copy, so nothing changes until set_volume stores it.
    Volume volume = *storage.volume(identity);
    // Only a volume in progress moves on. With the EncryptionStalls fault it stays in progress, so
    // a script polling Get-BitLockerVolume never sees it finish.
    if (volume.volume_status != "EncryptionInProgress" || fault(Fault::EncryptionStalls)) {
        return;
    }
    // With -UsedSpaceOnly, Enable-BitLocker leaves 2 reads. The first Get-BitLockerVolume makes it
    // 1 and still shows 50 percent. The second makes it 0 and shows FullyEncrypted with protection
    // On. Without the switch this takes 40 reads.
    if (--volume.encryption_reads_left <= 0) {
        volume.volume_status = "FullyEncrypted";
        volume.protection_status = "On";
    }
    storage.set_volume(identity, std::move(volume));
}

// Builds the BitLockerVolume object that each volume command outputs, from the state left after
// the command's action ran.
Value bitlocker_volume(Storage& storage, const std::string& identity, const std::string& mount) {
    const Volume& volume = *storage.volume(identity);
    const Attachment& attached = *storage.attachment(identity);
    // A volume still in progress counts as encrypted here.
    const bool encrypted = volume.volume_status != "FullyDecrypted";
    auto result = std::make_shared<Object>("Microsoft.BitLocker.Structures.BitLockerVolume");
    result->add("ComputerName", Value("PELLARY"));
    result->add("MountPoint", Value(mount));
    // The method is fixed: whatever Enable-BitLocker was given, an encrypted volume reports
    // XtsAes256.
    result->add("EncryptionMethod", Value(enum_of("BitLockerVolumeEncryptionMethodOnGet",
                                                  encrypted ? "XtsAes256" : "None")));
    result->add("AutoUnlockEnabled", encrypted ? Value(volume.auto_unlock) : Value());
    result->add("AutoUnlockKeyStored", Value(false));
    result->add("MetadataVersion", Value(encrypted ? 2 : 0));
    result->add("VolumeStatus", Value(enum_of("BitLockerVolumeStatus", volume.volume_status)));
    // A decrypted volume reports protection Off whatever its stored protection status says.
    result->add("ProtectionStatus", Value(enum_of("BitLockerVolumeProtectionStatus",
                                                  encrypted ? volume.protection_status : "Off")));
    result->add("LockStatus", Value(enum_of("BitLockerVolumeLockStatus", attached.lock_status)));
    // For example, a volume in progress shows 50, a fully encrypted one 100 and a decrypted one 0.
    result->add("EncryptionPercentage", Value(volume.volume_status == "FullyEncrypted" ? 100
                                              : encrypted                              ? 50
                                                                                       : 0));
    result->add("WipePercentage", Value(0));
    result->add("VolumeType", Value("Data"));
    result->add("CapacityGB", Value(100.0));
    Array protectors;
    // One protector object per stored type name, in stored order. Each has the same identifier and
    // empty texts; only its type differs.
    for (const std::string& type : volume.protectors) {
        auto protector =
            std::make_shared<Object>("Microsoft.BitLocker.Structures.BitLockerVolumeKeyProtector");
        protector->add("KeyProtectorId", Value("{00000000-0000-0000-0000-000000000000}"));
        protector->add("AutoUnlockProtector", Value());
        protector->add("KeyProtectorType", Value(enum_of("BitLockerVolumeKeyProtectorType", type)));
        protector->add("KeyFileName", Value(""));
        protector->add("RecoveryPassword", Value(""));
        protector->add("KeyCertificateType", Value());
        protector->add("Thumbprint", Value(""));
        protectors.push_back(object_value(protector));
    }
    result->add("KeyProtector", make_array(std::move(protectors)));
    return object_value(result);
}

// The password a SecureString holds, as the volume's verifier takes it.
std::string password_of(const CommandCall& call) {
    // Accepts only a SecureStringObject. Anything else fails with the parameter-binding message,
    // naming System.String for a string argument and System.Object otherwise.
    const Value value = call.arg("Password");
    const auto* secure = dynamic_cast<const SecureStringObject*>(value.object());
    if (secure == nullptr) {
        ScriptError error{
            "Cannot process argument transformation on parameter 'Password'. "
            "Cannot convert the \"" +
                to_text(value) + "\" value of type \"" +
                (value.is<std::string>() ? "System.String" : "System.Object") +
                "\" to type \"System.Security.SecureString\".",
            -2146233087,
            "System.Management.Automation.ParameterBindingArgumentTransformationException"};
        // Thrown directly as a ScriptError rather than through cmdlet_error.
        throw error;
    }
    // Callers wipe the returned text with secure_zero once it has been checked or hashed.
    return utf8_of(secure->units());
}

// Whether another process holds a file of the unlocked volume open or works in it, wherever its
// files lie now.
bool volume_held_open(Storage& storage, const std::string& identity) {
    const std::filesystem::path files = Storage::volume_folder(identity);
    const std::optional<char> letter = storage.attachment(identity)->letter;
    // With a drive letter, the check looks at where the volume's files show under that letter;
    // without one, at the volume folder itself.
    return files_held_open(letter ? shown_files(*letter, files) : files);
}

using Action = std::function<void(CommandCall&, Storage&, const std::string&)>;

// A command that takes -MountPoint, acts on the volume and returns the volume's state.
CommandSpec volume_command(std::vector<ParamSpec> extra, Action action) {
    // MountPoint comes first, then the command's own parameters in the order given.
    std::vector<ParamSpec> params = {{"MountPoint", false, 0}};
    params.insert(params.end(), extra.begin(), extra.end());
    // The mount point, with its CIM check, is read before storage is taken. Identity lookup,
    // action and state read then run in one with_storage call. If the action raises an error, no
    // volume object is output.
    return {"BitLocker", std::move(params), false, [action = std::move(action)](CommandCall& call) {
                const std::string mount = mount_point_of(call);
                with_storage([&](Storage& storage) {
                    const std::string identity = identity_of_mount(storage, mount);
                    action(call, storage, identity);
                    call.output.push_back(bitlocker_volume(storage, identity, mount));
                });
            }};
}

} // namespace

void add_bitlocker_commands(Interpreter& interpreter) {
    // The module is registered before its commands are added.
    interpreter.add_module("BitLocker");

    interpreter.add_command(
        "Get-BitLockerVolume",
        volume_command({}, [](CommandCall&, Storage& storage, const std::string& identity) {
            // Advancing encryption is this command's only action, so each call counts as one
            // status read.
            advance_encryption(storage, identity);
        }));

    interpreter.add_command(
        "Unlock-BitLocker",
        volume_command({{"Password", false}}, [](CommandCall& call, Storage& storage,
                                                 const std::string& identity) {
            // The password is read and checked before the lock status. A wrong argument type
            // therefore fails even on an unlocked volume.
            std::string password = password_of(call);
            const bool matches = Storage::password_matches(*storage.volume(identity), password);
            secure_zero(password);
            // An already unlocked volume returns its state without error, even for a wrong
            // password.
            if (storage.attachment(identity)->lock_status != "Locked") {
                return;
            }
            if (!matches) {
                cmdlet_error("The key protector could not be authenticated. (Exception from "
                             "HRESULT: 0x80310027)",
                             failed_authentication);
            }
            storage.set_lock_status(identity, "Unlocked");
        }));

    interpreter.add_command(
        "Lock-BitLocker",
        volume_command({{"ForceDismount", true}}, [](CommandCall& call, Storage& storage,
                                                     const std::string& identity) {
            const Volume& volume = *storage.volume(identity);
            // The decrypted check comes first, so an unencrypted volume fails even when its lock
            // status reads Locked.
            if (volume.volume_status == "FullyDecrypted") {
                cmdlet_error("The drive is not encrypted. (Exception from HRESULT: 0x8031000C)",
                             not_encrypted);
            }
            if (storage.attachment(identity)->lock_status == "Locked") {
                return;
            }
            // -ForceDismount skips both the Busy fault and the open-file check.
            if (!call.switch_on("ForceDismount") &&
                (fault(Fault::Busy) || volume_held_open(storage, identity))) {
                cmdlet_error("The drive cannot be locked because it is in use. (Exception from "
                             "HRESULT: 0x8031000E)",
                             volume_in_use);
            }
            storage.set_lock_status(identity, "Locked");
        }));

    interpreter.add_command(
        "Resume-BitLocker",
        volume_command({}, [](CommandCall&, Storage& storage, const std::string& identity) {
            // A decrypted volume is written back unchanged.
            Volume volume = *storage.volume(identity);
            if (volume.volume_status != "FullyDecrypted") {
                // Protection turns On here even while encryption is still in progress.
                volume.protection_status = "On";
                // The clear key that kept the volume open goes with the suspension.
                std::erase(volume.protectors, std::string("ClearKey"));
            }
            storage.set_volume(identity, std::move(volume));
        }));

    interpreter.add_command(
        "Disable-BitLockerAutoUnlock",
        volume_command({}, [](CommandCall&, Storage& storage, const std::string& identity) {
            Volume volume = *storage.volume(identity);
            // Cleared whatever the encryption state. A decrypted volume shows AutoUnlockEnabled as
            // null anyway.
            volume.auto_unlock = false;
            storage.set_volume(identity, std::move(volume));
        }));

    interpreter.add_command(
        "Enable-BitLocker",
        volume_command({{"EncryptionMethod", false},
                        {"UsedSpaceOnly", true},
                        {"PasswordProtector", true},
                        {"Password", false}},
                       [](CommandCall& call, Storage& storage, const std::string& identity) {
                           // Only the password-protector form is simulated; any other call goes to
                           // unsupported.
                           if (!call.switch_on("PasswordProtector")) {
                               unsupported("Enable-BitLocker without -PasswordProtector");
                           }
                           // The method is compared case-insensitively against four names. It is
                           // only checked, never stored.
                           const std::string method = to_text(call.arg("EncryptionMethod"));
                           if (!iequals(method, "XtsAes256") && !iequals(method, "XtsAes128") &&
                               !iequals(method, "Aes256") && !iequals(method, "Aes128")) {
                               unsupported("-EncryptionMethod " + method);
                           }
                           // The password is read before the volume checks, so a non-SecureString
                           // argument is reported first.
                           std::string password = password_of(call);
                           Volume volume = *storage.volume(identity);
                           // Encryption needs a file system and an Unlocked volume. Otherwise the
                           // call fails with the not-encrypted code.
                           if (volume.file_system.empty() ||
                               storage.attachment(identity)->lock_status != "Unlocked") {
                               cmdlet_error("The drive cannot be encrypted.", not_encrypted);
                           }
                           // A volume already in progress counts as encrypted here too.
                           if (volume.volume_status != "FullyDecrypted") {
                               cmdlet_error("The drive is already encrypted.", -2144272376);
                           }
                           // A fresh salt each time; the verifier is derived from it and the
                           // password, which is wiped right after.
                           volume.salt = Storage::new_salt();
                           volume.verifier = Storage::verifier(volume.salt, password);
                           secure_zero(password);
                           // Replaces any earlier protectors. The ExtraProtector fault adds a
                           // recovery password beside the password.
                           volume.protectors = {"Password"};
                           if (fault(Fault::ExtraProtector)) {
                               volume.protectors.emplace_back("RecoveryPassword");
                           }
                           // Protection stays Off until advance_encryption runs the reads out.
                           volume.volume_status = "EncryptionInProgress";
                           volume.protection_status = "Off";
                           // Only the used space is encrypted: a new volume is done quickly.
                           volume.encryption_reads_left = call.switch_on("UsedSpaceOnly") ? 2 : 40;
                           // The attached disk file is rewritten as protected content before the
                           // new volume state is stored.
                           write_vault_disk(storage.attachment(identity)->path,
                                            DiskContent::Protected);
                           storage.set_volume(identity, std::move(volume));
                       }));
}

} // namespace pellary::psim
