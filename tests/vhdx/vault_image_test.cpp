/*
 * Tests inspect_vault_image and its helpers on disks laid out byte by byte: a SparseImage with a
 * kit-written GPT, a boot identifier at the data partition and, for BitLocker rows, an FVE block
 * written by hand. inspect wraps each disk in a VHDX and reads it through ImageSource, as a vault
 * file would be read. Table rows run through check, which compares the inspected kind or error
 * text with the row's outcome and requires every error to be NotAVault. The rows probe each limit:
 * GPT entry sizes and counts, LBAs past or overflowing the disk, the count of data partitions, and
 * the FVE version, signature, sizes and entry walk.
 */
#include "imagekit.h"
#include "support/test_support.h"
#include "vhdx/image_source.h"
#include "vhdx/vault_image.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace pellary {
namespace {

using imagekit::MiB;
using imagekit::SparseImage;
using testing::ImageSource;

// GUIDs as they lie on disk.
constexpr imagekit::Guid basic_data = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                       0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr imagekit::Guid reserved = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                     0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

// 64 MiB is 131072 sectors of 512 bytes, the count the boundary rows below are built on.
constexpr std::uint64_t disk_size = 64 * MiB;
constexpr std::uint64_t data_lba = 2048; // 1 MiB with 512-byte sectors
// The first FVE block's byte offset from the start of the volume.
constexpr std::uint64_t fve_offset = 2 * MiB;

// A disk with a GPT of a reserved partition and the given basic-data partitions.
SparseImage gpt_disk(std::vector<std::uint64_t> data_lbas = {data_lba},
                     std::uint32_t sector_size = 512, std::uint32_t entry_size = 128,
                     std::uint32_t entry_count = 128) {
    // Every disk holds a reserved partition at LBAs 34 to 1000 ahead of the data partitions, each
    // spanning 101 sectors from its start; an empty list leaves no data partition.
    SparseImage disk(disk_size);
    imagekit::GptOptions gpt{
        .sector_size = sector_size, .entry_count = entry_count, .entry_size = entry_size};
    gpt.partitions.push_back({.type = reserved, .first_lba = 34, .last_lba = 1000});
    for (std::uint64_t lba : data_lbas) {
        gpt.partitions.push_back({.type = basic_data, .first_lba = lba, .last_lba = lba + 100});
    }
    imagekit::write_gpt(disk, gpt);
    return disk;
}

// Writes a first byte of 0xEB and the identifier at offset 3 of the volume's first sector.
void put_boot_identifier(SparseImage& disk, std::string_view id,
                         std::uint64_t start = data_lba * 512) {
    disk.put_u8(start, 0xEB);
    disk.put_text(start + 3, id);
}

// One FVE metadata entry of `size` bytes (at least 8) with its type fields.
Bytes fve_entry(std::uint16_t size, std::uint16_t type, std::uint16_t value_type,
                std::uint16_t protection = 0x2000) {
    // At least 8 bytes so the type fields fit even for a smaller size; resize then cuts back, so
    // fve_entry(7, ...) keeps size, type and value type but only half of the 16-bit field at
    // offset 6.
    Bytes entry(std::max<std::size_t>(size, 8)); // room for the type fields, cut back below
    imagekit::put_u16(entry, 0, size);
    imagekit::put_u16(entry, 2, type);
    imagekit::put_u16(entry, 4, value_type);
    imagekit::put_u16(entry, 6, 1);
    // The protection field at offset 34 is written only when the entry reaches it.
    if (size >= 36) {
        imagekit::put_u16(entry, 34, protection);
    }
    entry.resize(size);
    return entry;
}
// A key entry: type 2, value type 8, its protection at offset 34, and 36 bytes unless told
// otherwise.
Bytes key(std::uint16_t protection, std::uint16_t size = 36) {
    return fve_entry(size, 2, 8, protection);
}

struct Fve {
    std::uint16_t version = 2;
    // Left empty, 48 plus the entries' total length is written: one 36-byte key gives 84.
    std::optional<std::uint32_t> metadata_size{}; // default: 48 + the entries
    std::uint32_t header_size = 48;
    std::vector<Bytes> entries{};
    std::string_view signature = "-FVE-FS-";
};

// A BitLocker volume at 1 MiB whose first FVE block, laid out here, lies 2 MiB into it.
SparseImage bitlocker_disk(const Fve& fve, std::uint64_t first_block = fve_offset) {
    // Volume at byte 1 MiB with identifier "-FVE-FS-" and the first block's offset at volume
    // offset 176; in the block, signature at 0, version at 10, metadata size at 64, header size at
    // 72 and entries from 112.
    SparseImage disk = gpt_disk();
    const std::uint64_t start = data_lba * 512;
    put_boot_identifier(disk, "-FVE-FS-");
    disk.put_u64(start + 176, first_block);
    Bytes area;
    for (const Bytes& entry : fve.entries) {
        area.insert(area.end(), entry.begin(), entry.end());
    }
    // The block always lands at fve_offset; first_block changes only the pointer at 176, so
    // another value points away from it.
    const std::uint64_t block = start + fve_offset;
    disk.put_text(block, fve.signature);
    disk.put_u16(block + 10, fve.version);
    disk.put_u32(block + 64,
                 fve.metadata_size.value_or(static_cast<std::uint32_t>(48 + area.size())));
    disk.put_u32(block + 72, fve.header_size);
    disk.write(block + 112, area);
    return disk;
}

// 1 MiB VHDX blocks, with the logical sector size the row gives.
VaultResult<VolumeKind> inspect(const SparseImage& disk, std::uint32_t sector_size = 512) {
    const imagekit::Vhdx vhdx = imagekit::make_vhdx(
        {.virtual_size = disk.size(), .block_size = MiB, .logical_sector_size = sector_size}, disk);
    ImageSource source(vhdx.file);
    return inspect_vault_image(source);
}

using Outcome = std::variant<VolumeKind, std::string>;

std::string describe(VolumeKind kind) {
    switch (kind) {
    case VolumeKind::Protected:
        return "Protected";
    case VolumeKind::Suspended:
        return "Suspended";
    case VolumeKind::Unencrypted:
        return "Unencrypted";
    }
    // Reached only for a value outside the three named kinds.
    return "?";
}
std::string describe(const VaultResult<VolumeKind>& result) {
    return result ? describe(*result) : result.error().text();
}
std::string describe(const Outcome& outcome) {
    return std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome)
                                                        : describe(std::get<VolumeKind>(outcome));
}

struct Row {
    std::string name;
    std::function<SparseImage()> disk;
    Outcome outcome;
    std::uint32_t sector_size = 512;
};

void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = inspect(row.disk(), row.sector_size);
        // Comparing descriptions lets a row expect a kind or an error's text(), which lacks the
        // leading sentence.
        EXPECT_EQ(describe(result), describe(row.outcome));
        if (!result) {
            EXPECT_EQ(result.error().kind(), VaultError::Kind::NotAVault);
        }
    }
}

const std::string no_gpt = "It has no GPT partition table.";
const std::string malformed = "Its partition table is malformed.";
const std::string outside = "Its partition table points outside the disk.";
const std::string not_one = "It does not have exactly one data partition.";
const std::string not_bitlocker = "Its volume is not a BitLocker volume.";
const std::string unreadable = "Its BitLocker metadata is unreadable.";

// Every kit vault at 512- and 4096-byte sectors: Protected and Suspended volumes and plain NTFS.
TEST(VaultImage, AcceptsTheVaultsOfTheKit) {
    using imagekit::VaultVolume;
    std::vector<Row> rows;
    for (std::uint32_t sector : {512u, 4096u}) {
        for (auto [volume, kind] : {std::pair{VaultVolume::Protected, VolumeKind::Protected},
                                    std::pair{VaultVolume::Suspended, VolumeKind::Suspended},
                                    std::pair{VaultVolume::Ntfs, VolumeKind::Unencrypted}}) {
            rows.push_back({"kit vault " + describe(kind) + " " + std::to_string(sector),
                            [=] { return imagekit::make_vault_disk(disk_size, sector, volume); },
                            kind, sector});
        }
    }
    check(rows);
}

TEST(VaultImage, TellsVolumesByTheirIdentifier) {
    std::vector<Row> rows;
    // Exact identifiers count as unencrypted, including "ReFS" followed by four NULs.
    for (std::string_view id :
         {std::string_view("MSDOS5.0"), std::string_view("NTFS    "), std::string_view("EXFAT   "),
          std::string_view("ReFS\0\0\0\0", 8)}) {
        rows.push_back({std::string(id),
                        [=] {
                            SparseImage disk = gpt_disk();
                            put_boot_identifier(disk, id);
                            return disk;
                        },
                        VolumeKind::Unencrypted});
    }
    // Near misses differing by a padding byte, letter case or one character must be refused as not
    // BitLocker, as must an all-zero identifier.
    for (std::string_view id :
         {std::string_view("NTFS   \0", 8), std::string_view("ntfs    "),
          std::string_view("EXFAT\0\0\0", 8), std::string_view("ReFS    "),
          std::string_view("MSDOS5.1"), std::string_view("mkfs.fat"), std::string_view("-FVE-FS_"),
          std::string_view("\0\0\0\0\0\0\0\0", 8)}) {
        rows.push_back({"near miss " + std::string(id),
                        [=] {
                            SparseImage disk = gpt_disk();
                            put_boot_identifier(disk, id);
                            return disk;
                        },
                        not_bitlocker});
    }
    rows.push_back({"unformatted", [] { return gpt_disk(); }, not_bitlocker});
    // Boot sectors the kit builds for each plain volume kind also count as unencrypted.
    for (imagekit::PlainVolume kind : {imagekit::PlainVolume::Fat32, imagekit::PlainVolume::Ntfs,
                                       imagekit::PlainVolume::ExFat, imagekit::PlainVolume::ReFs}) {
        rows.push_back({"kit boot sector " + std::to_string(static_cast<int>(kind)),
                        [=] {
                            SparseImage disk = gpt_disk();
                            disk.write(data_lba * 512,
                                       imagekit::plain_boot_sector(kind, 512, 4096));
                            return disk;
                        },
                        VolumeKind::Unencrypted});
    }
    check(rows);
}

TEST(VaultImage, ReadsTheGptWithinItsLimits) {
    const auto ntfs = [](SparseImage disk, std::uint64_t start = data_lba * 512) {
        put_boot_identifier(disk, "NTFS    ", start);
        return disk;
    };
    // Patches a GPT header field counted from byte 512, so only 512-byte-sector disks fit; width 4
    // writes 32 bits, else 64.
    const auto header = [](SparseImage disk, std::uint64_t at, std::uint64_t value, int width) {
        width == 4 ? disk.put_u32(512 + at, static_cast<std::uint32_t>(value))
                   : disk.put_u64(512 + at, value);
        return disk;
    };
    check({
        {"no GPT", [] { return SparseImage(disk_size); }, no_gpt},
        {"signature", [&] { return header(ntfs(gpt_disk()), 0, 0x5452415020494646, 8); }, no_gpt},
        {"entry size 127", [&] { return ntfs(gpt_disk({data_lba}, 512, 127)); }, malformed},
        {"entry size 4097", [&] { return ntfs(gpt_disk({data_lba}, 512, 4097)); }, malformed},
        {"no entries", [&] { return header(ntfs(gpt_disk()), 80, 0, 4); }, malformed},
        {"1025 entries", [&] { return ntfs(gpt_disk({data_lba}, 512, 128, 1025)); }, malformed},
        {"128 entries of 128", [&] { return ntfs(gpt_disk({data_lba}, 512, 128, 128)); },
         VolumeKind::Unencrypted},
        {"1024 entries of 4096", [&] { return ntfs(gpt_disk({data_lba}, 512, 4096, 1024)); },
         VolumeKind::Unencrypted},
        {"entries of 136", [&] { return ntfs(gpt_disk({data_lba}, 512, 136, 4)); },
         VolumeKind::Unencrypted},
        {"one entry, the data partition",
         [&] { return header(ntfs(gpt_disk({data_lba}, 512, 128, 2)), 80, 1, 4); }, not_one},
        {"no data partition", [&] { return ntfs(gpt_disk({})); }, not_one},
        {"two data partitions",
         [&] {
             return ntfs(gpt_disk({data_lba, 4096}));
         },
         not_one},
        {"entry array LBA overflows", [&] { return header(ntfs(gpt_disk()), 72, 1ull << 55, 8); },
         outside},
        {"entry array past the disk",
         [&] { return header(ntfs(gpt_disk()), 72, disk_size / 512 - 1, 8); }, outside},
        {"partition LBA overflows", [&] { return ntfs(gpt_disk({1ull << 55})); }, outside},
        {"partition past the disk", [&] { return ntfs(gpt_disk({disk_size / 512})); }, outside},
        {"partition at the last sector",
         [&] { return ntfs(gpt_disk({disk_size / 512 - 1}), disk_size - 512); },
         VolumeKind::Unencrypted},
        {"4096-byte sectors: header at 4096",
         [&] { return ntfs(gpt_disk({256}, 4096), 256 * 4096); }, VolumeKind::Unencrypted, 4096},
        {"4096-byte sectors: header at 512 only", [&] { return ntfs(gpt_disk({data_lba}, 512)); },
         no_gpt, 4096},
    });
}

TEST(VaultImage, ReadsTheProtectorsFromTheBitLockerMetadata) {
    // Returns a factory, so check builds each row's disk only when it runs that row.
    const auto with = [](Fve fve, std::uint64_t first_block = fve_offset) {
        return [=] { return bitlocker_disk(fve, first_block); };
    };
    // Eight bytes whose size field says 7, less than the 8 bytes of type fields.
    Bytes entry_of_size_7(8);
    entry_of_size_7[0] = std::byte{7};
    // A key followed by 8 zero bytes, an entry whose size is 0.
    Bytes vmk_then_zero = key(0x2000);
    vmk_then_zero.resize(36 + 8); // then an entry of size 0
    // The rows set out the rules: any 0x0000 protection makes the volume Suspended, otherwise a
    // key makes it Protected; version must be 2 and header size exactly 48; metadata size runs
    // from 48 to 65536; the walk ends quietly at a size-0 entry or with fewer than 8 bytes left,
    // yet no key, a size-0 entry before the key, an entry under 8 bytes or one past the area is
    // unreadable.
    check({
        {"one password", with({.entries = {key(0x2000)}}), VolumeKind::Protected},
        {"password and recovery", with({.entries = {key(0x2000), key(0x0800, 60)}}),
         VolumeKind::Protected},
        {"password and clear key", with({.entries = {key(0x2000), key(0x0000)}}),
         VolumeKind::Suspended},
        {"clear key first", with({.entries = {key(0x0000), fve_entry(20, 7, 2)}}),
         VolumeKind::Suspended},
        {"other entries around the key",
         with({.entries = {fve_entry(20, 7, 2), key(0x2000), fve_entry(100, 3, 5)}}),
         VolumeKind::Protected},
        {"version 1", with({.version = 1, .entries = {key(0x2000)}}), unreadable},
        {"block signature", with({.entries = {key(0x2000)}, .signature = "-FVE-FS_"}), unreadable},
        {"metadata size 47", with({.metadata_size = 47, .entries = {key(0x2000)}}), unreadable},
        {"metadata size 65537", with({.metadata_size = 65537, .entries = {key(0x2000)}}),
         unreadable},
        {"metadata size 65536", with({.metadata_size = 65536, .entries = {key(0x2000)}}),
         VolumeKind::Protected},
        {"metadata size 48: no entries", with({.metadata_size = 48}), unreadable},
        {"header size 47", with({.header_size = 47, .entries = {key(0x2000)}}), unreadable},
        {"header size 49", with({.header_size = 49, .entries = {key(0x2000)}}), unreadable},
        {"no volume master key", with({.entries = {fve_entry(20, 7, 2), fve_entry(60, 3, 5)}}),
         unreadable},
        {"key entry of another value type", with({.entries = {fve_entry(36, 2, 9)}}), unreadable},
        {"key of 35 bytes", with({.entries = {key(0x2000, 35)}}), unreadable},
        {"key of 36 bytes", with({.entries = {key(0x2000, 36)}}), VolumeKind::Protected},
        {"entry of 7 bytes", with({.entries = {key(0x2000), fve_entry(8, 7, 2), entry_of_size_7}}),
         unreadable},
        {"entry past the area",
         with({.metadata_size = 48 + 36 + 20, .entries = {key(0x2000), fve_entry(21, 7, 2)}}),
         unreadable},
        {"a size-0 entry ends the walk", with({.entries = {vmk_then_zero, fve_entry(7, 7, 2)}}),
         VolumeKind::Protected},
        {"a size-0 entry before the key", with({.entries = {Bytes(8), key(0x2000)}}), unreadable},
        {"fewer than 8 bytes left end the walk",
         with({.metadata_size = 48 + 36 + 7, .entries = {key(0x2000), Bytes(7, std::byte{0xFF})}}),
         VolumeKind::Protected},
        {"first block past the disk", with({.entries = {key(0x2000)}}, disk_size), outside},
        {"block offset overflows", with({.entries = {key(0x2000)}}, ~std::uint64_t{0}), unreadable},
    });
}

TEST(VaultImage, CollectsTheDataPartitionsInTableOrder) {
    // Three 136-byte entries: data at index 0 with first LBA 5, reserved at index 1, data at index
    // 2 with first LBA 9; the first LBA sits at offset 32 of each entry.
    Bytes entries(3 * 136);
    for (auto [index, lba] : {std::pair{0, 5}, std::pair{2, 9}}) {
        std::copy(basic_data.begin(), basic_data.end(),
                  reinterpret_cast<std::uint8_t*>(entries.data()) + index * 136);
        imagekit::put_u64(entries, index * 136 + 32, lba);
    }
    std::copy(reserved.begin(), reserved.end(),
              reinterpret_cast<std::uint8_t*>(entries.data()) + 136);
    // Only the two data entries count, in table order, skipping the reserved one between them.
    EXPECT_EQ(collect_data_partitions(entries, 136), (std::vector<std::uint64_t>{5, 9}));
}

TEST(VaultImage, ListsTheProtectorsInMetadataOrder) {
    // The type-7 entry is left out: protections are listed for the three keys only, in metadata
    // order.
    const SparseImage disk =
        bitlocker_disk({.entries = {key(0x2000), key(0x0000), fve_entry(20, 7, 2), key(0x0800)}});
    const imagekit::Vhdx vhdx =
        imagekit::make_vhdx({.virtual_size = disk_size, .block_size = MiB}, disk);
    ImageSource source(vhdx.file);
    auto reader = read_vhdx_layout(source);
    ASSERT_OK(reader);
    // Takes the volume's byte offset on the disk and the first block's offset within the volume.
    auto types = read_bitlocker_protectors(*reader, data_lba * 512, fve_offset);
    ASSERT_OK(types);
    EXPECT_EQ(*types, (std::vector<std::uint16_t>{0x2000, 0x0000, 0x0800}));
}

} // namespace
} // namespace pellary
