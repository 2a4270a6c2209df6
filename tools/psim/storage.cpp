/*
 * Keeps the simulator's record of vault images, their volumes, attachments and file access lists
 * in one JSON state file, and lets tests switch faults on through files beside it. Storage::open
 * takes the state lock, reads the state and drops detaches whose moment has passed. Callers then
 * change the records through the Storage methods and write everything back with save. Images are
 * keyed by an identity made from the host file and, for a VHDX, the disk GUID it holds; learn
 * moves or copies records when a known disk turns up under a new identity. The free functions
 * below open storage for one image, act on it, and save.
 */
#include "storage.h"

#include "disk_id.h"
#include "dotnet.h"
#include "machine.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "sha256.h"
#include "vhdx/byte_source.h"
#include "vhdx/vault_image.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace pellary::psim {
namespace {

// Milliseconds since the system clock's epoch, the unit detach_at is kept in and compared against
// when storage is opened.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two lowercase digits per byte, high nibble first, so byte 0xA7 gives "a7" and the output is
// twice the input's length.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Reads two hex digits at a time back into one byte, the inverse of hex for text it produced.
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The verifier is SHA-256 over the salt's raw bytes followed by the password, so 64 hex
// characters; the same salt and password always give the same text.
std::string verifier_of(std::string_view salt_hex, std::string_view password) {
    const auto digest = sha256(unhex(salt_hex) + std::string(password));
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Short keys ("oi", "ci", "io") keep the state file compact; ace_from_json reads the same names
// back.
nlohmann::json to_json(const Ace& ace) {
    return {{"sid", ace.sid},           {"rights", ace.rights},
            {"oi", ace.object_inherit}, {"ci", ace.container_inherit},
            {"io", ace.inherit_only},   {"inherited", ace.inherited},
            {"deny", ace.deny}};
}

// Every field has a default, so an entry missing keys still loads as an ACE with empty strings and
// false flags.
Ace ace_from_json(const nlohmann::json& json) {
    Ace ace;
    ace.sid = json.value("sid", "");
    ace.rights = json.value("rights", "");
    ace.object_inherit = json.value("oi", false);
    ace.container_inherit = json.value("ci", false);
    ace.inherit_only = json.value("io", false);
    ace.inherited = json.value("inherited", false);
    ace.deny = json.value("deny", false);
    return ace;
}

nlohmann::json acl_to_json(const std::vector<Ace>& acl) {
    nlohmann::json list = nlohmann::json::array();
    for (const Ace& ace : acl) {
        list.push_back(to_json(ace));
    }
    return list;
}

// Anything other than an array yields an empty list rather than an error.
std::vector<Ace> acl_from_json(const nlohmann::json& json) {
    std::vector<Ace> acl;
    if (json.is_array()) {
        for (const auto& entry : json) {
            acl.push_back(ace_from_json(entry));
        }
    }
    return acl;
}

std::filesystem::path state_file() {
    return psim_folder() / "state.json";
}

// The JSON keys here must match the ones volume_from_json reads; renaming one side alone loses
// that field on the next load.
nlohmann::json to_json(const Volume& volume) {
    return {{"salt", volume.salt},
            {"verifier", volume.verifier},
            {"protectionStatus", volume.protection_status},
            {"volumeStatus", volume.volume_status},
            {"autoUnlock", volume.auto_unlock},
            {"partitions", volume.partitions},
            {"partitionStyle", volume.partition_style},
            {"fileSystem", volume.file_system},
            {"label", volume.label},
            {"protectors", volume.protectors},
            {"encryptionReadsLeft", volume.encryption_reads_left},
            {"rootAcl", acl_to_json(volume.root_acl)},
            {"rootAttributes", volume.root_attributes}};
}

// Each default equals the Volume struct's own, so a record written before a field existed loads as
// a fresh volume would; rootAcl is read only when present, leaving fresh_ntfs_root() otherwise.
Volume volume_from_json(const nlohmann::json& json) {
    Volume volume;
    volume.salt = json.value("salt", "");
    volume.verifier = json.value("verifier", "");
    volume.protection_status = json.value("protectionStatus", "On");
    volume.volume_status = json.value("volumeStatus", "FullyEncrypted");
    volume.auto_unlock = json.value("autoUnlock", false);
    volume.partitions = json.value("partitions", 1);
    volume.partition_style = json.value("partitionStyle", "GPT");
    volume.file_system = json.value("fileSystem", "NTFS");
    volume.label = json.value("label", "Pellary");
    volume.protectors = json.value("protectors", std::vector<std::string>{"Password"});
    volume.encryption_reads_left = json.value("encryptionReadsLeft", 0);
    if (json.contains("rootAcl")) {
        volume.root_acl = acl_from_json(json["rootAcl"]);
    }
    volume.root_attributes = json.value("rootAttributes", std::int64_t{16});
    return volume;
}

nlohmann::json to_json(const Attachment& attachment) {
    // "letter" and "detachAt" are written as null when absent, so every attachment carries both
    // keys.
    nlohmann::json json = {{"path", attachment.path},
                           {"disk", attachment.disk},
                           {"lockStatus", attachment.lock_status},
                           {"readOnly", attachment.read_only},
                           {"letter", nullptr},
                           {"detachAt", nullptr}};
    if (attachment.letter) {
        json["letter"] = std::string(1, *attachment.letter);
    }
    if (attachment.detach_at) {
        json["detachAt"] = *attachment.detach_at;
    }
    return json;
}

Attachment attachment_from_json(const nlohmann::json& json) {
    Attachment attachment;
    attachment.path = json.value("path", "");
    attachment.disk = json.value("disk", 0u);
    attachment.lock_status = json.value("lockStatus", "Locked");
    attachment.read_only = json.value("readOnly", false);
    // Only a string letter is taken, and only its first character.
    if (json.contains("letter") && json["letter"].is_string()) {
        attachment.letter = json["letter"].get<std::string>().at(0);
    }
    // A non-number detachAt, such as the null written above, leaves detach_at empty.
    if (json.contains("detachAt") && json["detachAt"].is_number()) {
        attachment.detach_at = json["detachAt"].get<std::int64_t>();
    }
    return attachment;
}

// These names are the file names under <psim>/faults, so changing one turns off a switch already
// set on disk; a value outside the enum maps to "unknown".
std::string_view fault_name(Fault fault) {
    switch (fault) {
    case Fault::HangBefore:
        return "hang-before";
    case Fault::HangAfter:
        return "hang-after";
    case Fault::NoMarker:
        return "no-marker";
    case Fault::Junk:
        return "junk";
    case Fault::ExitWith:
        return "exit-with";
    case Fault::CloseInput:
        return "close-input";
    case Fault::Busy:
        return "busy";
    case Fault::DetachDelay:
        return "detach-delay";
    case Fault::NoLetter:
        return "no-letter";
    case Fault::EncryptionStalls:
        return "encryption-stalls";
    case Fault::ExtraProtector:
        return "extra-protector";
    case Fault::IcaclsFails:
        return "icacls-fails";
    case Fault::SkipSleep:
        return "skip-sleep";
    case Fault::KilledAfterMount:
        return "killed-after-mount";
    case Fault::Hold:
        return "hold";
    }
    return "unknown";
}

// The data of the file open as `file` at `image`, for reading what it holds: only a file's data
// is read (a pipe or device is never read from, a folder has none), and only while that file
// stands at the path.
std::optional<File> open_disk_data(const WinPath& image, const File& file) {
    // Only a handle whose type is a disk file and whose information can be read goes on; the
    // second handle opened by path must show the same file index, which confirms the path still
    // names that file.
    const auto type = get_file_type(file);
    const auto information = get_file_information(file);
    if (!type || *type != win::file_type_disk || !information) {
        return std::nullopt;
    }
    // This second handle is opened with read access because the caller's handle may carry only
    // attribute rights.
    auto data = create_file(image, win::generic_read, win::file_share_all, win::open_existing, 0);
    if (!data) {
        return std::nullopt;
    }
    const auto opened = get_file_information(*data);
    if (!opened || opened->file_index != information->file_index) {
        return std::nullopt;
    }
    return std::move(*data);
}

// The GUID of the disk a VHDX holds, in hexadecimal.
std::optional<std::string> disk_tag(const WinPath& image, const File& file) {
    // Empty both when the file is not a disk file and when no disk ID can be read from it.
    const auto data = open_disk_data(image, file);
    const auto id = data ? disk_id_of(*data) : std::nullopt;
    if (!id) {
        return std::nullopt;
    }
    return hex(std::string_view(reinterpret_cast<const char*>(id->data()), id->size()));
}

// Whether the image holds the volume a record describes. A record keeps nothing that formatting
// wrote into the image, so what can be compared is the volume's kind: a formatted volume on the
// one data partition of a GPT disk, encrypted from the moment encryption was turned on. A
// brand-new image holds no partition table at all.
bool holds_volume(const WinPath& image, const Volume& volume) {
    // A record that is not one formatted partition on a GPT disk cannot match any image.
    if (volume.partition_style != "GPT" || volume.partitions != 1 || volume.file_system.empty()) {
        return false;
    }
    const auto file =
        create_file(image, win::file_read_attributes, win::file_share_all, win::open_existing, 0);
    auto data = file ? open_disk_data(image, *file) : std::nullopt;
    if (!data) {
        return false;
    }
    FileSource source(*data);
    const auto kind = inspect_vault_image(source);
    // The image matches when its encrypted state agrees with the record: any status but
    // "FullyDecrypted" expects an encrypted kind, so an "Encrypting" record needs a kind other
    // than Unencrypted.
    return kind && (*kind != VolumeKind::Unencrypted) == (volume.volume_status != "FullyDecrypted");
}

} // namespace

IoResult<Storage> Storage::open() {
    std::error_code ignored;
    // The volumes folder is made before anything is read, so volume_folder paths have a parent
    // even on a first run.
    std::filesystem::create_directories(psim_folder() / "volumes", ignored);
    Storage storage;
    // The lock is taken before the state file is read and stays with the Storage object, so no
    // other run can change the file between this read and save.
    auto lock = lock_state();
    if (!lock) {
        return std::unexpected(IoError::with_text("psim: cannot lock the simulated storage"));
    }
    storage.lock_ = std::move(*lock);
    std::ifstream in(state_file());
    if (in) {
        // Parsing without exceptions turns a malformed file into a discarded value; it fails
        // is_object and the storage starts empty.
        const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
        // Both "volumes" and "attached" must be present, or nothing at all is loaded; "fileAcls"
        // is optional.
        if (state.is_object() && state.contains("volumes") && state.contains("attached")) {
            for (const auto& [identity, volume] : state["volumes"].items()) {
                storage.volumes_[identity] = volume_from_json(volume);
            }
            for (const auto& [identity, attachment] : state["attached"].items()) {
                storage.attachments_[identity] = attachment_from_json(attachment);
            }
            if (state.contains("fileAcls")) {
                for (const auto& [identity, acl] : state["fileAcls"].items()) {
                    storage.file_acls_[identity] = acl_from_json(acl);
                }
            }
        }
    }
    // A detach shows once its moment has come.
    const std::int64_t now = now_ms();
    // An attachment whose detach_at is at or before now is dropped, e.g. detach_at 1000 with now
    // 1500; the removal lasts only once save writes it.
    std::erase_if(storage.attachments_, [now](const auto& entry) {
        return entry.second.detach_at && *entry.second.detach_at <= now;
    });
    return storage;
}

IoResult<std::string> Storage::identity_of(const WinPath& image) {
    // Attribute access is enough to read the file's serial and index; sharing every mode lets it
    // open while the image is attached.
    auto file = create_file(image, win::file_read_attributes,
                            win::file_share_read | win::file_share_write | win::file_share_delete,
                            win::open_existing, 0);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    // Volume serial 1234 and file index 99 give "1234-99"; a VHDX whose disk ID can be read adds
    // "-<hex GUID>".
    std::string identity =
        std::to_string(information->volume_serial) + "-" + std::to_string(information->file_index);
    if (const auto tag = disk_tag(image, *file)) {
        identity += "-" + *tag;
    }
    return identity;
}

namespace {

// An identity is "<volume serial>-<file index>", and "-<disk GUID>" after it for a VHDX: the file
// part names the host file, the tag what the file holds.
std::string_view file_part(std::string_view identity) {
    // The cut falls at the second dash: "1234-99-ab12" gives "1234-99", and with no second dash
    // the whole identity is returned.
    return identity.substr(0, identity.find('-', identity.find('-') + 1));
}

std::string_view tag_part(std::string_view identity) {
    const std::string_view file = file_part(identity);
    // The text after the file part's dash, "ab12" in the example above, or empty for an identity
    // with no tag.
    return file.size() < identity.size() ? identity.substr(file.size() + 1) : std::string_view();
}

} // namespace

void Storage::learn(const std::string& identity, const WinPath& image) {
    // A disk's records and files stay by its GUID: a file that now holds another disk (or none)
    // names another identity, so it loses only its tie to the disk it held, and a copy of that
    // disk found later is still that disk.
    const std::string_view tag = tag_part(identity);
    // Untagged identities and identities already recorded need nothing learned.
    if (tag.empty() || volume(identity) != nullptr) {
        return;
    }
    // A disk first seen in this file whose GUID a known disk holds is a copy of that disk.
    const auto source = std::ranges::find_if(
        volumes_, [&](const auto& entry) { return tag_part(entry.first) == tag; });
    if (source == volumes_.end()) {
        // Records kept before disks were known by their GUID name the file alone, which may hold
        // another image by now (a new one in a deleted vault's file): they are this image's only
        // when it holds the volume they describe.
        const std::string untagged(file_part(identity));
        // The untagged record passes to this identity only when holds_volume finds that the image
        // matches it.
        if (const Volume* recorded = volume(untagged);
            recorded != nullptr && holds_volume(image, *recorded)) {
            rename_records(untagged, identity);
        }
        return;
    }
    // The source's files are read where they lie: through its drive letter while it is attached,
    // unlocked and lettered, else from its folder.
    std::filesystem::path files = volume_folder(source->first);
    if (const Attachment* attached = attachment(source->first);
        attached != nullptr && attached->letter && attached->lock_status == "Unlocked") {
        files = shown_files(*attached->letter, files);
    }
    std::error_code ignored;
    // Any earlier folder for this identity is removed first, so the copy holds only the source's
    // files.
    std::filesystem::remove_all(volume_folder(identity), ignored);
    std::filesystem::copy(files, volume_folder(identity),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks,
                          ignored);
    // Made after the copy so the folder exists even when the source had no files or the copy
    // failed.
    std::filesystem::create_directories(volume_folder(identity), ignored);
    // Only the volume record is copied; the copy has no attachment and no file ACLs of its own.
    volumes_[identity] = source->second;
}

Volume* Storage::volume(const std::string& identity) {
    const auto found = volumes_.find(identity);
    return found == volumes_.end() ? nullptr : &found->second;
}

Attachment* Storage::attachment(const std::string& identity) {
    const auto found = attachments_.find(identity);
    return found == attachments_.end() ? nullptr : &found->second;
}

void Storage::attach(const std::string& identity, const std::string& path, bool read_only) {
    // The lowest number from 1 that no attachment uses, so with disks 1 and 3 attached the new one
    // gets 2; an attachment waiting on a delayed detach still holds its number.
    std::uint32_t disk = 1; // disk 0 is the system's own
    while (std::ranges::any_of(attachments_,
                               [disk](const auto& entry) { return entry.second.disk == disk; })) {
        ++disk;
    }
    Attachment attachment;
    attachment.path = path;
    attachment.disk = disk;
    attachment.read_only = read_only;
    const Volume* volume = this->volume(identity);
    // With no volume record, or protection off, or a decrypted volume, the attachment starts
    // unlocked.
    const bool protected_volume = volume != nullptr && volume->protection_status == "On" &&
                                  volume->volume_status != "FullyDecrypted";
    attachment.lock_status = protected_volume ? "Locked" : "Unlocked";
    // The attachment starts without a drive letter; assign_letter gives it one.
    attachments_[identity] = attachment;
}

void Storage::detach(const std::string& identity, std::int64_t delay_ms) {
    Attachment* attached = attachment(identity);
    if (attached == nullptr) {
        return;
    }
    if (attached->letter) {
        // Hidden first, so the volume's files stop showing through the letter before it is
        // dropped.
        hide_volume(*attached->letter, volume_folder(identity));
    }
    // With a delay the record stays, without a letter, until open finds detach_at has passed;
    // otherwise it goes at once.
    if (delay_ms > 0) {
        attached->letter.reset();
        attached->detach_at = now_ms() + delay_ms;
    } else {
        attachments_.erase(identity);
    }
}

void Storage::set_lock_status(const std::string& identity, const std::string& lock_status) {
    // An image that is not attached is left as it is.
    if (Attachment* attached = attachment(identity)) {
        attached->lock_status = lock_status;
        sync_drive_link(identity);
    }
}

void Storage::assign_letter(const std::string& identity) {
    Attachment* attached = attachment(identity);
    // An attachment that already has a letter keeps it.
    if (attached == nullptr || attached->letter) {
        return;
    }
    // Letters from D to Y, skipping those the machine already uses and those other attachments
    // hold; if none is free the attachment stays unlettered and sync_drive_link does nothing.
    for (char letter = 'D'; letter <= 'Y'; ++letter) {
        const bool in_use =
            letter_taken(letter) || std::ranges::any_of(attachments_, [letter](const auto& entry) {
                return entry.second.letter == letter;
            });
        if (!in_use) {
            attached->letter = letter;
            break;
        }
    }
    sync_drive_link(identity);
}

void Storage::set_volume(const std::string& identity, Volume volume) {
    volumes_[identity] = std::move(volume);
}

void Storage::rename_records(const std::string& from, const std::string& to) {
    // Moving the map node keeps the value without rebuilding it; a missing `from` record is
    // skipped.
    const auto move = [&](auto& records) {
        if (auto node = records.extract(from)) {
            node.key() = to;
            records.insert(std::move(node));
        }
    };
    move(volumes_);
    move(attachments_);
    move(file_acls_);
    std::error_code ignored;
    // The files folder follows the records; a failed rename is ignored.
    std::filesystem::rename(volume_folder(from), volume_folder(to), ignored);
}

void Storage::sync_drive_link(const std::string& identity) {
    const Attachment* attached = attachment(identity);
    if (attached == nullptr || !attached->letter) {
        return;
    }
    // A locked volume keeps its letter, but nothing can be reached through it.
    if (attached->lock_status == "Unlocked") {
        std::error_code ignored;
        std::filesystem::create_directories(volume_folder(identity), ignored);
        show_volume(*attached->letter, volume_folder(identity));
    } else {
        hide_volume(*attached->letter, volume_folder(identity));
    }
}

std::optional<std::string> Storage::identity_of_disk(std::uint32_t disk) const {
    for (const auto& [identity, attached] : attachments_) {
        if (attached.disk == disk) {
            return identity;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Storage::identity_of_mount_point(std::string_view mount) const {
    for (const auto& [identity, attached] : attachments_) {
        // "E:", "e:" and "E:\" all match a volume lettered E; the letter is compared in upper
        // case.
        const bool by_letter =
            attached.letter && mount.size() >= 2 && mount[1] == ':' &&
            (mount.size() == 2 || (mount.size() == 3 && mount[2] == '\\')) &&
            std::toupper(static_cast<unsigned char>(mount[0])) == *attached.letter;
        std::string path = volume_path(identity);
        // The volume path matches with or without its trailing backslash.
        const bool by_path = mount == path || mount == path.substr(0, path.size() - 1);
        // The first match in identity order is returned.
        if (by_letter || by_path) {
            return identity;
        }
    }
    return std::nullopt;
}

// A new file gets what its folder passes on to files, marked inherited.
std::vector<Ace> inherited_by_files(const std::vector<Ace>& folder) {
    std::vector<Ace> acl;
    for (const Ace& ace : folder) {
        if (ace.object_inherit) {
            // Only entries that pass to files (OI) are kept, with their inheritance flags cleared,
            // marked inherited, and any deny kept.
            acl.push_back({ace.sid, ace.rights, false, false, false, true, ace.deny});
        }
    }
    return acl;
}

// What a file outside the volumes carries unless icacls changed it: what a folder of the
// user's passes on, as Windows gives it.
std::vector<Ace> Storage::file_acl(const std::string& identity,
                                   const std::vector<Ace>& folder) const {
    const auto found = file_acls_.find(identity);
    // A list set by set_file_acl wins over the folder's.
    if (found != file_acls_.end()) {
        return found->second;
    }
    return inherited_by_files(folder);
}

std::vector<Ace> user_folder() {
    // Three full-control entries passed to files and folders, the last for the account the process
    // runs as; deny is left false.
    return {{"S-1-5-18", "F", true, true, false, false},
            {"S-1-5-32-544", "F", true, true, false, false},
            {process_account().sid, "F", true, true, false, false}};
}

void Storage::set_file_acl(const std::string& identity, std::vector<Ace> acl) {
    file_acls_[identity] = std::move(acl);
}

std::string Storage::volume_path(const std::string& identity) {
    // The same identity always yields the same path: the first 16 bytes of its SHA-256 give 32 hex
    // digits, laid out 8-4-4-4-12 between the braces.
    const auto digest = sha256(identity);
    const std::string h = hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
    return "\\\\?\\Volume{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20, 12) + "}\\";
}

std::string Storage::verifier(std::string_view salt_hex, std::string_view password) {
    return verifier_of(salt_hex, password);
}

std::string Storage::new_salt() {
    // Sixteen bytes, each the low 8 bits of a random_device draw, giving 32 hex digits.
    std::random_device random;
    std::string salt;
    for (int i = 0; i < 16; ++i) {
        salt.push_back(static_cast<char>(random() & 0xFF));
    }
    return hex(salt);
}

bool Storage::password_matches(const Volume& volume, std::string_view password) {
    // A volume with no salt matches no password, even one whose verifier would match.
    return !volume.salt.empty() && verifier_of(volume.salt, password) == volume.verifier;
}

std::filesystem::path Storage::volume_folder(const std::string& identity) {
    return psim_folder() / "volumes" / identity;
}

void Storage::clear_files(const std::string& identity) {
    // Like learn, the files are cleared where they currently show: through the letter while
    // unlocked and lettered.
    std::filesystem::path folder = volume_folder(identity);
    if (const Attachment* attached = attachment(identity);
        attached != nullptr && attached->letter && attached->lock_status == "Unlocked") {
        folder = shown_files(*attached->letter, folder);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Re-created empty so later writes find the folder.
    std::filesystem::create_directories(folder, ignored);
}

IoResult<void> Storage::save() {
    nlohmann::json state = {{"volumes", nlohmann::json::object()},
                            {"attached", nlohmann::json::object()}};
    for (const auto& [identity, volume] : volumes_) {
        state["volumes"][identity] = to_json(volume);
    }
    for (const auto& [identity, attachment] : attachments_) {
        state["attached"][identity] = to_json(attachment);
    }
    // "fileAcls" is always written, even when empty.
    state["fileAcls"] = nlohmann::json::object();
    for (const auto& [identity, acl] : file_acls_) {
        state["fileAcls"][identity] = acl_to_json(acl);
    }
    // The whole state goes to a side file first and then replaces state.json by rename, so a
    // reader never sees a half-written state.
    const std::filesystem::path temporary = state_file().string() + ".new";
    {
        // The stream closes at the end of this block, before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump(2);
        if (!out) {
            return std::unexpected(IoError::with_text("psim: cannot write the simulated storage"));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, state_file(), error);
    if (error) {
        return std::unexpected(IoError::with_text("psim: cannot write the simulated storage"));
    }
    return {};
}

// Runs `use` with the storage loaded and the identity of the image file; either failing is
// the answer.
template <typename Use>
auto with_image(const WinPath& image, Use&& use)
    -> decltype(use(std::declval<Storage&>(), std::string())) {
    // The storage opened here, and its lock, live until `use` returns, so its changes and save
    // happen under the same lock.
    auto storage = Storage::open();
    if (!storage) {
        return std::unexpected(storage.error());
    }
    auto identity = Storage::identity_of(image);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    return use(*storage, *identity);
}

IoResult<void> seed_vault(const WinPath& image, std::string_view password, Volume setup) {
    return with_image(image, [&](Storage& storage, const std::string& identity) {
        // Each seeding draws a new salt, so reseeding the same password changes the stored
        // verifier.
        setup.salt = Storage::new_salt();
        setup.verifier = verifier_of(setup.salt, password);
        std::error_code ignored;
        std::filesystem::create_directories(Storage::volume_folder(identity), ignored);
        // Any earlier record under this identity is replaced; files already in its folder are
        // kept.
        storage.set_volume(identity, std::move(setup));
        return storage.save();
    });
}

IoResult<void> attach_image(const WinPath& image) {
    return with_image(image, [&](Storage& storage, const std::string& identity) {
        // An already attached image keeps its disk number and lock status.
        if (storage.attachment(identity) == nullptr) {
            storage.attach(identity, image.text());
        }
        return storage.save();
    });
}

IoResult<Volume> volume_record(const WinPath& image) {
    // The record is copied out, since the storage and its lock end when with_image returns.
    return with_image(image, [](Storage& storage, const std::string& identity) -> IoResult<Volume> {
        const Volume* volume = storage.volume(identity);
        if (volume == nullptr) {
            return std::unexpected(IoError::with_text("psim: the image has no volume"));
        }
        return *volume;
    });
}

IoResult<std::vector<Ace>> file_access(const WinPath& file) {
    return with_image(
        file, [](Storage& storage, const std::string& identity) -> IoResult<std::vector<Ace>> {
            // A file with no stored list gets what a user folder passes on to files.
            return storage.file_acl(identity, user_folder());
        });
}

IoResult<std::vector<std::string>> attached_images() {
    auto storage = Storage::open();
    if (!storage) {
        return std::unexpected(storage.error());
    }
    std::vector<std::string> paths;
    // Paths come in identity order, not in the order of attaching.
    for (const auto& [identity, attached] : storage->attachments()) {
        paths.push_back(attached.path);
    }
    return paths;
}

IoResult<void> reuse_file_index(const std::string& identity, const WinPath& file, RecordKey key) {
    // `now` is the identity of the file currently at `file`; its file part is kept, and with
    // FileAndDisk the old identity's tag, dash included, is appended: old "1-5-ab" and now "1-9"
    // give "1-9-ab", or "1-9" with FileAlone.
    return with_image(file, [&](Storage& storage, const std::string& now) {
        std::string to(file_part(now));
        if (key == RecordKey::FileAndDisk) {
            to += identity.substr(file_part(identity).size());
        }
        storage.rename_records(identity, to);
        return storage.save();
    });
}

void add_machine_account(std::string_view name, std::string_view sid) {
    const std::filesystem::path file = psim_folder() / "accounts";
    std::filesystem::create_directories(psim_folder());
    // Each call appends one "sid name" line; earlier accounts remain.
    std::ofstream(file, std::ios::app) << sid << ' ' << name << '\n';
}

std::vector<Ace> fresh_ntfs_root() {
    // Like user_folder but with more entries; the last is inherit-only, so it passes down without
    // applying to the root itself.
    return {{"S-1-5-32-544", "F", true, true, false, false},
            {"S-1-5-18", "F", true, true, false, false},
            {"S-1-5-32-545", "RX", true, true, false, false},
            {"S-1-5-11", "M", true, true, false, false},
            {"S-1-3-0", "F", true, true, true, false}};
}

void set_fault(Fault fault, std::string_view content) {
    const std::filesystem::path folder = psim_folder() / "faults";
    std::filesystem::create_directories(folder);
    // The file's presence turns the fault on; its content, truncated on each set, is the fault's
    // argument.
    std::ofstream(folder / fault_name(fault), std::ios::trunc) << content;
}

void clear_fault(Fault fault) {
    std::error_code ignored;
    // Removing a switch that is not set is not an error.
    std::filesystem::remove(psim_folder() / "faults" / fault_name(fault), ignored);
}

std::optional<std::string> fault(Fault fault) {
    std::ifstream in(psim_folder() / "faults" / fault_name(fault));
    // No file means the fault is off; a set fault with no content yields an empty string, not
    // nullopt.
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace pellary::psim
