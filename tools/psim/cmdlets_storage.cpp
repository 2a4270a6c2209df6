// The Storage module over the simulated disks: disk images, disks, partitions and volumes.
#include "disk_writer.h"
#include "platform/io_error.h"
#include "simulated.h"

#include <cstdlib>

namespace pellary::psim {
namespace {

// Windows error codes given to windows_error: a missing image, a read-only disk being changed, and
// a second mount of an attached image.
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_write_protect = 19;
constexpr std::uint32_t error_sharing_violation = 32;

// The image at a path. Windows holds an attached image's file open, so nothing can move, replace
// or delete it: whatever stands at the path an image was attached from (another file, or none
// when it was renamed or its drive letter removed) is that image.
std::string identity_of_path(Storage& storage, const std::string& path) {
    // A path matching an attachment's recorded path, case-insensitively, wins over whatever the
    // file system holds at that path now.
    for (const auto& [attached_identity, attached] : storage.attachments()) {
        if (iequals(attached.path, path)) {
            return attached_identity;
        }
    }
    const WinPath image = WinPath::from_utf8(path);
    auto identity = Storage::identity_of(image);
    if (!identity) {
        // A failure carrying code 0 is reported as error_file_not_found, so every failed lookup
        // raises a nonzero Windows error.
        windows_error(identity.error().code() != 0 ? identity.error().code()
                                                   : error_file_not_found);
    }
    // The identity found is recorded with learn, along with the path it was found at.
    storage.learn(*identity, image);
    return *identity;
}

// Only VHDX is accepted, case-insensitively; leaving -StorageType out is also accepted.
void check_storage_type(const CommandCall& call) {
    if (call.has("StorageType") && !iequals(to_text(call.arg("StorageType")), "VHDX")) {
        unsupported("-StorageType " + to_text(call.arg("StorageType")));
    }
}

// An MSFT_DiskImage for a script. DevicePath and Number come from the disk number only while the
// image is attached, e.g. disk 3 gives "\\.\PHYSICALDRIVE3" and Number 3, and are null otherwise;
// every size field is 0.
Value disk_image(Storage& storage, const std::string& identity, const std::string& path) {
    auto image = cim_instance("MSFT_DiskImage");
    const Attachment* attached = storage.attachment(identity);
    image->add("Attached", Value(attached != nullptr));
    image->add("BlockSize", Value(0));
    image->add("DevicePath",
               attached ? Value("\\\\.\\PHYSICALDRIVE" + std::to_string(attached->disk)) : Value());
    image->add("FileSize", Value(0));
    image->add("ImagePath", Value(path));
    image->add("LogicalSectorSize", Value(512));
    image->add("Number", attached ? Value(static_cast<std::int64_t>(attached->disk)) : Value());
    image->add("Size", Value(0));
    image->add("StorageType", Value(3));
    return object_value(image);
}

// Builds the CIM cmdlets' not-found text, e.g. "No MSFT_Disk objects found with property 'Number'
// equal to '7'.".
[[noreturn]] void no_match(std::string_view cim_class, std::string_view property,
                           const Value& value) {
    cmdlet_error("No " + std::string(cim_class) + " objects found with property '" +
                     std::string(property) + "' equal to '" + to_text(value) +
                     "'.  Verify the value of the property and retry.",
                 -2146233088);
}

// A null argument goes through required_text, whose result is discarded; any other value is
// converted with to_integer and cast, so -1 becomes 4294967295.
std::uint32_t disk_number(const CommandCall& call, std::string_view parameter) {
    const Value value = call.arg(parameter);
    if (value.is_null()) {
        (void)call.required_text(parameter);
    }
    return static_cast<std::uint32_t>(to_integer(value));
}

// The attached image behind a disk number, or the cmdlet's "no match" error.
std::string identity_of_disk(Storage& storage, std::uint32_t disk, std::string_view cim_class,
                             std::string_view property) {
    // Only attached images have disk numbers; the error names the class and property the caller
    // passes, e.g. MSFT_Disk and Number for Get-Partition.
    const auto identity = storage.identity_of_disk(disk);
    if (!identity) {
        no_match(cim_class, property, Value(static_cast<std::int64_t>(disk)));
    }
    return *identity;
}

// Partition 1 is the reserved one (basic false), numbers from 2 the data ones. Only partition 2 of
// a lettered disk gets DriveLetter and an access path like "E:\"; each data partition also gets
// the volume path, bare for 2 and with its number appended after that, so partition 3 ends in "3".
Value partition_object(Storage& storage, const std::string& identity, int number, bool basic) {
    // The identity must be attached; callers get it from identity_of_disk, which only finds
    // attached images.
    const Attachment& attached = *storage.attachment(identity);
    auto partition = cim_instance("MSFT_Partition");
    partition->add("DiskNumber", Value(static_cast<std::int64_t>(attached.disk)));
    partition->add("PartitionNumber", Value(number));
    Array paths;
    if (basic && attached.letter && number == 2) {
        // The letter is widened to a char16_t Char; without one DriveLetter is Char 0.
        partition->add("DriveLetter", Value(Char{static_cast<char16_t>(*attached.letter)}));
        paths.emplace_back(std::string(1, *attached.letter) + ":\\");
    } else {
        partition->add("DriveLetter", Value(Char{0}));
    }
    if (basic) {
        paths.emplace_back(Storage::volume_path(identity) +
                           (number == 2 ? std::string() : std::to_string(number)));
    }
    partition->add("AccessPaths", make_array(std::move(paths)));
    partition->add("Type", Value(basic ? "Basic" : "Reserved"));
    partition->add("IsReadOnly", Value(attached.read_only));
    return object_value(partition);
}

// The partitions Windows lists for a GPT disk: the reserved partition, then the data ones.
Array partitions_of(Storage& storage, const std::string& identity) {
    // No volume record, or a style other than GPT such as "RAW" or "MBR", yields no partitions.
    const Volume* volume = storage.volume(identity);
    Array partitions;
    if (volume == nullptr || volume->partition_style != "GPT") {
        return partitions;
    }
    partitions.push_back(partition_object(storage, identity, 1, false));
    // With partitions == 1 the list is partition 1 (reserved) then partition 2 (data).
    for (int i = 0; i < volume->partitions; ++i) {
        partitions.push_back(partition_object(storage, identity, 2 + i, true));
    }
    return partitions;
}

const Object& partition_argument(const CommandCall& call) {
    const Object* partition = call.arg("Partition").object();
    // Accepts any object whose type name ends in MSFT_Partition, such as New-Partition's or
    // Get-Partition's output.
    if (partition == nullptr || !partition->type_name().ends_with("MSFT_Partition")) {
        unsupported(call.name + " -Partition with something that is not a partition");
    }
    return *partition;
}

// Attachments made with Mount-DiskImage -Access ReadOnly refuse every change made through this
// check.
void write_protected(const Attachment& attached) {
    if (attached.read_only) {
        windows_error(error_write_protect);
    }
}

} // namespace

void add_storage_commands(Interpreter& interpreter) {
    interpreter.add_module("Storage");
    const std::string module = "Storage";

    // Also works for a detached image: identity_of_path falls back to the file itself, and
    // Attached is then false.
    interpreter.add_command(
        "Get-DiskImage",
        {module, {{"ImagePath", false, 0}, {"StorageType", false}}, false, [](CommandCall& call) {
             const std::string path = call.required_text("ImagePath");
             check_storage_type(call);
             with_storage([&](Storage& storage) {
                 const std::string identity = identity_of_path(storage, path);
                 call.output.push_back(disk_image(storage, identity, path));
             });
         }});

    interpreter.add_command(
        "Mount-DiskImage", {module,
                            {{"ImagePath", false, 0},
                             {"StorageType", false},
                             {"Access", false},
                             {"NoDriveLetter", true},
                             {"PassThru", true}},
                            false,
                            [](CommandCall& call) {
                                const std::string path = call.required_text("ImagePath");
                                check_storage_type(call);
                                // Access defaults to ReadWrite; only ReadOnly, case-insensitively,
                                // makes the attachment read-only.
                                const std::string access =
                                    call.has("Access") ? to_text(call.arg("Access")) : "ReadWrite";
                                if (!iequals(access, "ReadWrite") && !iequals(access, "ReadOnly")) {
                                    unsupported("-Access " + access);
                                }
                                with_storage([&](Storage& storage) {
                                    const std::string identity = identity_of_path(storage, path);
                                    // Mounting an image that is already attached fails with a
                                    // sharing violation before anything changes.
                                    if (storage.attachment(identity) != nullptr) {
                                        windows_error(error_sharing_violation);
                                    }
                                    storage.attach(identity, path, iequals(access, "ReadOnly"));
                                    // Without -NoDriveLetter Windows letters the volume it finds at
                                    // once.
                                    const Volume* volume = storage.volume(identity);
                                    // Lettering needs a volume record with at least one partition,
                                    // so a blank or uninitialized image stays unlettered until
                                    // Add-PartitionAccessPath; the NoLetter fault also skips it.
                                    if (!call.switch_on("NoDriveLetter") && volume != nullptr &&
                                        volume->partitions > 0 && !fault(Fault::NoLetter)) {
                                        storage.assign_letter(identity);
                                    }
                                    if (call.switch_on("PassThru")) {
                                        call.output.push_back(disk_image(storage, identity, path));
                                    }
                                });
                                if (fault(Fault::KilledAfterMount)) {
                                    // Nothing more runs, no finally block either: the image
                                    // stays attached without a partition.
                                    std::_Exit(1);
                                }
                            }});

    interpreter.add_command(
        "Dismount-DiskImage",
        {module, {{"ImagePath", false, 0}, {"StorageType", false}}, false, [](CommandCall& call) {
             const std::string path = call.required_text("ImagePath");
             check_storage_type(call);
             with_storage([&](Storage& storage) {
                 const std::string identity = identity_of_path(storage, path);
                 const auto delay = fault(Fault::DetachDelay);
                 // The DetachDelay fault text is read as a number with stoll and passed to detach;
                 // without the fault the delay is 0.
                 storage.detach(identity, delay ? std::stoll(*delay) : 0);
             });
         }});

    interpreter.add_command(
        "Get-Partition",
        {module,
         {{"DiskNumber", false, 0}, {"PartitionNumber", false}},
         false,
         [](CommandCall& call) {
             // Every partition of the disk is output unless -PartitionNumber picks one; a number
             // matching none outputs nothing without error, while a disk with no partitions is a
             // no-match error.
             const std::uint32_t disk = disk_number(call, "DiskNumber");
             with_storage([&](Storage& storage) {
                 const std::string identity =
                     identity_of_disk(storage, disk, "MSFT_Disk", "Number");
                 Array partitions = partitions_of(storage, identity);
                 if (partitions.empty()) {
                     no_match("MSFT_Partition", "DiskNumber",
                              Value(static_cast<std::int64_t>(disk)));
                 }
                 for (Value& partition : partitions) {
                     if (call.has("PartitionNumber") &&
                         to_integer(*partition.object()->property("PartitionNumber")) !=
                             to_integer(call.arg("PartitionNumber"))) {
                         continue;
                     }
                     call.output.push_back(std::move(partition));
                 }
             });
         }});

    interpreter.add_command(
        "Add-PartitionAccessPath",
        {module,
         {{"DiskNumber", false},
          {"PartitionNumber", false},
          {"AssignDriveLetter", true},
          {"AccessPath", false}},
         false,
         [](CommandCall& call) {
             // Only drive-letter assignment is supported; -AccessPath is declared but not read.
             if (!call.switch_on("AssignDriveLetter")) {
                 unsupported("Add-PartitionAccessPath without -AssignDriveLetter");
             }
             const std::uint32_t disk = disk_number(call, "DiskNumber");
             const std::int64_t number = to_integer(call.arg("PartitionNumber"));
             with_storage([&](Storage& storage) {
                 const std::string identity =
                     identity_of_disk(storage, disk, "MSFT_Partition", "DiskNumber");
                 const Volume* volume = storage.volume(identity);
                 // Valid numbers run from 2 to partitions + 1: with one partition only 2 passes,
                 // and 1, the reserved partition, is a no-match.
                 if (volume == nullptr || volume->partition_style != "GPT" || number < 2 ||
                     number >= 2 + volume->partitions) {
                     no_match("MSFT_Partition", "PartitionNumber", Value(number));
                 }
                 // Only partition 2 receives a letter; a valid higher number is accepted and
                 // changes nothing.
                 if (number == 2 && !fault(Fault::NoLetter)) {
                     storage.assign_letter(identity);
                 }
             });
         }});

    interpreter.add_command(
        "Initialize-Disk",
        {module, {{"Number", false, 0}, {"PartitionStyle", false}}, false, [](CommandCall& call) {
             const std::uint32_t disk = disk_number(call, "Number");
             // Style defaults to GPT; MBR is accepted here, but New-Partition later refuses an MBR
             // disk as unsupported.
             const std::string style =
                 call.has("PartitionStyle") ? to_text(call.arg("PartitionStyle")) : "GPT";
             if (!iequals(style, "GPT") && !iequals(style, "MBR")) {
                 unsupported("-PartitionStyle " + style);
             }
             with_storage([&](Storage& storage) {
                 const std::string identity =
                     identity_of_disk(storage, disk, "MSFT_Disk", "Number");
                 write_protected(*storage.attachment(identity));
                 Volume* existing = storage.volume(identity);
                 // A disk with no record or a RAW one may be initialized; any other style means it
                 // already was.
                 if (existing != nullptr && existing->partition_style != "RAW") {
                     cmdlet_error("The disk has already been initialized.", -2147024809);
                 }
                 // A fresh record replaces the old one wholesale, so any field not set here takes
                 // Volume's default rather than the old record's value.
                 Volume volume;
                 volume.partition_style = iequals(style, "GPT") ? "GPT" : "MBR";
                 volume.partitions = 0;
                 volume.file_system.clear();
                 volume.label.clear();
                 volume.protectors.clear();
                 volume.protection_status = "Off";
                 volume.volume_status = "FullyDecrypted";
                 storage.set_volume(identity, std::move(volume));
             });
         }});

    interpreter.add_command(
        "New-Partition",
        {module,
         {{"DiskNumber", false},
          {"UseMaximumSize", true},
          {"Size", false},
          {"AssignDriveLetter", true}},
         false,
         [](CommandCall& call) {
             // Only -UseMaximumSize without -AssignDriveLetter is supported; -Size is declared but
             // not read.
             if (!call.switch_on("UseMaximumSize") || call.switch_on("AssignDriveLetter")) {
                 unsupported("New-Partition other than -UseMaximumSize without a letter");
             }
             const std::uint32_t disk = disk_number(call, "DiskNumber");
             with_storage([&](Storage& storage) {
                 const std::string identity =
                     identity_of_disk(storage, disk, "MSFT_Disk", "Number");
                 write_protected(*storage.attachment(identity));
                 // The partition count is changed through the pointer storage.volume returns, with
                 // no set_volume call.
                 Volume* volume = storage.volume(identity);
                 if (volume == nullptr || volume->partition_style == "RAW") {
                     cmdlet_error("The disk has not been initialized.", -2147024809);
                 }
                 if (volume->partition_style != "GPT") {
                     unsupported("partitions on an MBR disk");
                 }
                 // A GPT disk holds at most one data partition, so a second request reports no
                 // capacity.
                 if (volume->partitions > 0) {
                     cmdlet_error("Not enough available capacity", -2147024784);
                 }
                 volume->partitions = 1;
                 // The new partition is number 2, the first after the reserved one.
                 call.output.push_back(partition_object(storage, identity, 2, true));
             });
         }});

    interpreter.add_command(
        "Format-Volume",
        {module,
         {{"Partition", false}, {"FileSystem", false}, {"NewFileSystemLabel", false}},
         false,
         [](CommandCall& call) {
             // The disk comes from the partition's DiskNumber; its PartitionNumber is not read, so
             // the disk's whole volume record is reformatted.
             const Object& partition = partition_argument(call);
             const std::string file_system = to_text(call.arg("FileSystem"));
             if (!iequals(file_system, "NTFS")) {
                 unsupported("-FileSystem " + file_system);
             }
             // -Confirm only counts when true, so -Confirm:$false passes.
             if (call.has("Confirm") && is_true(call.arg("Confirm"))) {
                 unsupported("Format-Volume asking for confirmation in a non-interactive run");
             }
             const auto disk =
                 static_cast<std::uint32_t>(to_integer(*partition.property("DiskNumber")));
             with_storage([&](Storage& storage) {
                 const std::string identity =
                     identity_of_disk(storage, disk, "MSFT_Disk", "Number");
                 Attachment& attached = *storage.attachment(identity);
                 write_protected(attached);
                 // File system, label, root ACL and attributes are reset on a copy; partition
                 // style and count carry over.
                 Volume volume = *storage.volume(identity);
                 volume.file_system = "NTFS";
                 volume.label = to_text(call.arg("NewFileSystemLabel"));
                 volume.root_acl = fresh_ntfs_root();
                 volume.root_attributes = 16;
                 // The host image is rewritten first, then the record stored, the file list
                 // cleared and the volume marked Unlocked, which lets Get-Item, Get-Acl and icacls
                 // accept its root afterwards.
                 write_vault_disk(attached.path, DiskContent::Ntfs);
                 storage.set_volume(identity, std::move(volume));
                 storage.clear_files(identity);
                 storage.set_lock_status(identity, "Unlocked");
                 auto result = cim_instance("MSFT_Volume");
                 result->add("FileSystem", Value("NTFS"));
                 // The label is returned as the argument value itself, while the stored label is
                 // its text form.
                 result->add("FileSystemLabel", call.arg("NewFileSystemLabel"));
                 call.output.push_back(object_value(result));
             });
         }});
}

} // namespace pellary::psim
