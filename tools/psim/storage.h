// The simulator's Windows storage and encryption state, kept in its folder (machine.h).
//
// <psim>/state.json holds one volume record per vault image (keyed by the image file's
// identity and the disk GUID it holds, so a renamed image keeps its volume and another image
// that gets a deleted one's file index is not taken for it) and one attachment record per
// attached image.
// Every reader and writer holds the state lock, so runs of the simulator may overlap (a status
// query beside an unlock). A volume's files live in <psim>/volumes/<identity>, reached through
// its drive letter only while the volume is attached, unlocked and lettered. A volume keeps a
// salted password verifier, never the password.
//
// Tests steer the simulator through this state (seed_vault, attach_image) and through fault
// switches: files in <psim>/faults that the program never writes.
#pragma once

#include "machine.h"
#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellary::psim {

// One entry of an access list, as icacls shows it: the account, the rights (F, M, RX, R, W)
// and how it is inherited.
struct Ace {
    std::string sid;
    std::string rights;
    bool object_inherit = false;    // (OI)
    bool container_inherit = false; // (CI)
    bool inherit_only = false;      // (IO)
    bool inherited = false;         // (I): comes from the parent folder
    bool deny = false;

    friend bool operator==(const Ace&, const Ace&) = default;
};

// What a fresh NTFS volume's root carries: explicit entries of its own, none inherited.
[[nodiscard]] std::vector<Ace> fresh_ntfs_root();
// What a folder of the user's outside the volumes passes on to new files.
[[nodiscard]] std::vector<Ace> user_folder();
// The entries a new file in a folder with this list gets.
[[nodiscard]] std::vector<Ace> inherited_by_files(const std::vector<Ace>& folder);

struct Volume {
    std::string salt;     // hexadecimal
    std::string verifier; // hexadecimal SHA-256 of the salt's bytes and the password's
    std::string protection_status = "On"; // "Off" while suspended
    std::string volume_status = "FullyEncrypted";
    bool auto_unlock = false;
    int partitions = 1;                  // basic data partitions on the disk
    std::string partition_style = "GPT"; // "RAW" before Initialize-Disk
    std::string file_system = "NTFS";    // empty before Format-Volume
    std::string label = "Pellary";
    std::vector<std::string> protectors = {"Password"}; // key protector types
    int encryption_reads_left = 0; // status reads until an encryption in progress finishes
    std::vector<Ace> root_acl = fresh_ntfs_root();
    std::int64_t root_attributes = 16; // FileAttributes: Directory
};

struct Attachment {
    std::string path; // the Windows path the image was attached by
    std::uint32_t disk = 0;
    std::optional<char> letter;
    std::string lock_status = "Locked";
    bool read_only = false; // attached with -Access ReadOnly
    // A detach that has been asked for but shows only from this moment on (milliseconds since
    // the epoch of the system clock).
    std::optional<std::int64_t> detach_at;
};

// The whole state, loaded and held under the state lock for the lifetime of the object.
class Storage {
public:
    [[nodiscard]] static IoResult<Storage> open();
    Storage(Storage&&) noexcept = default;
    Storage& operator=(Storage&&) = delete;

    // The identity of the image file at a Windows path: its volume serial and file index, and
    // for a VHDX the disk's own GUID, so that another image in the same file is another disk.
    [[nodiscard]] static IoResult<std::string> identity_of(const WinPath& image);
    // What the image at a path, known as `identity`, tells: a disk first seen here whose GUID a
    // known disk holds is a copy of that disk (it gets that disk's volume and a copy of its
    // files), and records of this file kept by the file alone are this image's when it holds
    // the volume they describe. Records of a disk this file held before stay that disk's.
    void learn(const std::string& identity, const WinPath& image);

    [[nodiscard]] Volume* volume(const std::string& identity);
    [[nodiscard]] Attachment* attachment(const std::string& identity);
    [[nodiscard]] const std::map<std::string, Attachment>& attachments() const {
        return attachments_;
    }

    // Mount-DiskImage without a drive letter. A volume without active protection opens with
    // its clear key, as BitLocker does.
    void attach(const std::string& identity, const std::string& path, bool read_only = false);
    // The attached image with this disk number, or whose volume has this mount point (a drive
    // letter with its colon, or the volume path).
    [[nodiscard]] std::optional<std::string> identity_of_disk(std::uint32_t disk) const;
    [[nodiscard]] std::optional<std::string> identity_of_mount_point(std::string_view mount) const;
    // The access list of a file: what icacls set on it, else what its folder passes on.
    [[nodiscard]] std::vector<Ace> file_acl(const std::string& identity,
                                            const std::vector<Ace>& folder) const;
    void set_file_acl(const std::string& identity, std::vector<Ace> acl);
    // Dismount-DiskImage, shown only after `delay_ms`.
    void detach(const std::string& identity, std::int64_t delay_ms);
    void set_lock_status(const std::string& identity, const std::string& lock_status);
    // Add-PartitionAccessPath -AssignDriveLetter: the first free letter from D.
    void assign_letter(const std::string& identity);
    void set_volume(const std::string& identity, Volume volume);
    // Every record of `from`, and its files, kept under the identity `to`.
    void rename_records(const std::string& from, const std::string& to);

    [[nodiscard]] static bool password_matches(const Volume& volume, std::string_view password);
    // Where a volume's files are kept while it is not shown through a drive letter.
    [[nodiscard]] static std::filesystem::path volume_folder(const std::string& identity);
    // Empties the volume's files wherever they lie now (a fresh file system).
    void clear_files(const std::string& identity);
    // "\\?\Volume{...}\": the volume path Windows gives the image's data partition.
    [[nodiscard]] static std::string volume_path(const std::string& identity);
    [[nodiscard]] static std::string verifier(std::string_view salt_hex, std::string_view password);
    [[nodiscard]] static std::string new_salt();

    [[nodiscard]] IoResult<void> save();

private:
    Storage() = default;
    void sync_drive_link(const std::string& identity);

    StateLock lock_;
    std::map<std::string, Volume> volumes_;
    std::map<std::string, Attachment> attachments_;
    std::map<std::string, std::vector<Ace>> file_acls_;
};

// Makes the existing file at `image` a vault locked by `password`, replacing any earlier
// volume of that file.
[[nodiscard]] IoResult<void> seed_vault(const WinPath& image, std::string_view password,
                                        Volume setup = {});
// Attaches the image as Mount-DiskImage would, without unlocking it.
[[nodiscard]] IoResult<void> attach_image(const WinPath& image);
// The volume record of an image (formatted by the simulator or seeded): its root's access list
// and attributes among it.
[[nodiscard]] IoResult<Volume> volume_record(const WinPath& image);
// The access list of a file outside the volumes.
[[nodiscard]] IoResult<std::vector<Ace>> file_access(const WinPath& file);
// The paths by which the attached images were attached.
[[nodiscard]] IoResult<std::vector<std::string>> attached_images();
// How records name an image: by its file and the disk GUID it holds, or by its file alone, as
// records kept before disks were known by their GUID do.
enum class RecordKey { FileAndDisk, FileAlone };
// What a file system that hands a deleted file's index to the next new file gives: the records
// of the image known as `identity` (taken before its file was deleted) become those of an image
// that held the same disk in the file now at `file`, named as `key` says.
[[nodiscard]] IoResult<void> reuse_file_index(const std::string& identity, const WinPath& file,
                                              RecordKey key = RecordKey::FileAndDisk);
// Gives the simulated machine an account that NTAccount.Translate finds.
void add_machine_account(std::string_view name, std::string_view sid);

// Fault switches, one file each in <psim>/faults.
enum class Fault {
    HangBefore,       // sleep before answering
    HangAfter,        // answer, then sleep
    NoMarker,         // answer without a marker line
    Junk,             // the content (a byte count, default 4096) of junk on both streams first
    ExitWith,         // content "code" and a line of standard error: no marker, that exit code
    CloseInput,       // close standard input unread
    Busy,             // a file on the volume is open: locking fails
    DetachDelay,      // the content in milliseconds: a detach shows only after that long
    NoLetter,         // Add-PartitionAccessPath assigns no drive letter
    EncryptionStalls, // encryption never finishes
    ExtraProtector,   // Enable-BitLocker leaves a recovery password protector beside the password
    IcaclsFails,      // content "code" (every run) or "code root" / "code file": icacls exits so
    SkipSleep,        // Start-Sleep advances the simulated clock instead of sleeping
    KilledAfterMount, // the run ends as a killed one would, just after Mount-DiskImage attached
    Hold,             // a run waits before it starts for as long as this is set
};
void set_fault(Fault fault, std::string_view content = {});
void clear_fault(Fault fault);
[[nodiscard]] std::optional<std::string> fault(Fault fault);

} // namespace pellary::psim
