/*
 * Decides what kind of volume a vault image holds, reading through the virtual-disk reader that
 * read_vhdx_layout builds over a ByteSource. inspect_vault_image goes from the GPT header at the
 * second logical sector to the partition entry array, requires exactly one basic data partition
 * and classifies that partition's boot sector by its OEM identifier. A BitLocker volume is passed
 * on to read_bitlocker_protectors, whose protector types choose Suspended or Protected. Read
 * errors are returned as they come.
 */
#include "vhdx/vault_image.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace pellary {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// These bounds are checked before any entry is read, so the entry array read is at most 1024 x
// 4096 bytes.
constexpr std::uint32_t max_partition_entries = 1024;
constexpr std::uint32_t min_entry_size = 128;
constexpr std::uint32_t max_entry_size = 4096;
constexpr std::uint32_t min_fve_metadata = 48;
constexpr std::uint32_t max_fve_metadata = 65'536;
constexpr std::uint16_t volume_master_key_entry = 2;
constexpr std::uint16_t volume_master_key_value = 8;
constexpr std::size_t min_volume_master_key_size = 36;
constexpr std::uint16_t clear_key = 0x0000;

// a x b, or nothing when it leaves 64 bits.
std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
    // Dividing before multiplying keeps the test itself from overflowing, and a zero a skips the
    // division and yields 0. With a = 2^33 and b = 2^32, b exceeds u64_max / a (2^31 - 1), so
    // nothing is returned.
    if (a != 0 && b > u64_max / a) {
        return std::nullopt;
    }
    return a * b;
}

// OEM identifiers of the plain volumes Windows formats.
constexpr std::string_view plain_identifiers[] = {
    std::string_view("MSDOS5.0", 8),
    std::string_view("NTFS    ", 8),
    std::string_view("EXFAT   ", 8),
    std::string_view("ReFS\0\0\0\0", 8),
};
constexpr std::string_view bitlocker_identifier = "-FVE-FS-";

} // namespace

std::vector<std::uint64_t> collect_data_partitions(std::span<const std::byte> entries,
                                                   std::uint32_t entry_size) {
    std::vector<std::uint64_t> starts;
    // Only whole entries are tried, and a trailing partial one is skipped. The field at 32 is the
    // GPT starting LBA, so the result holds sectors, not bytes.
    for (std::size_t at = 0; at + entry_size <= entries.size(); at += entry_size) {
        if (bytes_equal(entries, at, basic_data_partition)) {
            starts.push_back(load_u64(entries, at + 32));
        }
    }
    return starts;
}

VaultResult<std::vector<std::uint16_t>> read_bitlocker_protectors(const VirtualDiskReader& reader,
                                                                  std::uint64_t start,
                                                                  std::uint64_t first_block) {
    // Refuses a sum that would wrap past 64 bits before it becomes an offset.
    if (first_block > u64_max - start) {
        return not_a_vault(image_reasons::bitlocker_unreadable);
    }
    const std::uint64_t base = start + first_block;
    auto header = read_virtual(reader, base, 112);
    if (!header) {
        return std::unexpected(header.error());
    }
    const std::uint32_t metadata_size = load_u32(*header, 64);
    // Besides the identifier and the fixed values at 10 and 72, the size field must lie between 48
    // and 65536, so the area read next is at most 65488 bytes.
    if (!text_at(*header, 0, bitlocker_identifier) || load_u16(*header, 10) != 2 ||
        metadata_size < min_fve_metadata || metadata_size > max_fve_metadata ||
        load_u32(*header, 72) != 48) {
        return not_a_vault(image_reasons::bitlocker_unreadable);
    }
    // base + 112 cannot overflow: the 112 bytes at base lie inside the virtual disk.
    auto area = read_virtual(reader, base + 112, metadata_size - min_fve_metadata);
    if (!area) {
        return std::unexpected(area.error());
    }
    std::vector<std::uint16_t> types;
    // Entries are chained by their leading 16-bit size, and a zero size or fewer than 8 bytes left
    // ends the walk. Sizes 40 then 52 move p from 0 to 40 to 92.
    for (std::size_t p = 0; p + 8 <= area->size();) {
        const std::size_t size = load_u16(*area, p);
        if (size == 0) {
            break;
        }
        // The subtraction cannot underflow, since p is at most the area size minus 8, and it keeps
        // each entry inside the area.
        if (size < 8 || size > area->size() - p) {
            return not_a_vault(image_reasons::bitlocker_unreadable);
        }
        if (load_u16(*area, p + 2) == volume_master_key_entry &&
            load_u16(*area, p + 4) == volume_master_key_value) {
            // The type is read at offset 34, so a matching entry needs 36 bytes.
            if (size < min_volume_master_key_size) {
                return not_a_vault(image_reasons::bitlocker_unreadable);
            }
            types.push_back(load_u16(*area, p + 34));
        }
        p += size;
    }
    if (types.empty()) {
        return not_a_vault(image_reasons::bitlocker_unreadable);
    }
    return types;
}

VaultResult<VolumeKind> inspect_vault_image(ByteSource& file) {
    auto reader = read_vhdx_layout(file);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    const std::uint64_t sector = reader->sector_size;
    auto header = read_virtual(*reader, sector, 92);
    if (!header) {
        return std::unexpected(header.error());
    }
    if (!text_at(*header, 0, "EFI PART")) {
        return not_a_vault(image_reasons::no_gpt);
    }
    const std::uint32_t entry_count = load_u32(*header, 80);
    const std::uint32_t entry_size = load_u32(*header, 84);
    if (entry_size < min_entry_size || entry_size > max_entry_size || entry_count == 0 ||
        entry_count > max_partition_entries) {
        return not_a_vault(image_reasons::gpt_malformed);
    }
    const auto array_offset = checked_product(load_u64(*header, 72), sector);
    if (!array_offset) {
        return not_a_vault(vhdx_reasons::outside_disk);
    }
    auto entries = read_virtual(*reader, *array_offset, std::size_t{entry_count} * entry_size);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    const std::vector<std::uint64_t> data_partitions =
        collect_data_partitions(*entries, entry_size);
    // Both zero and several basic data partitions are refused.
    if (data_partitions.size() != 1) {
        return not_a_vault(image_reasons::not_one_data_partition);
    }
    const auto start = checked_product(data_partitions.front(), sector);
    if (!start) {
        return not_a_vault(vhdx_reasons::outside_disk);
    }
    auto boot = read_virtual(*reader, *start, 512);
    if (!boot) {
        return std::unexpected(boot.error());
    }
    // A plain identifier settles the kind before any BitLocker metadata is read.
    if (std::any_of(std::begin(plain_identifiers), std::end(plain_identifiers),
                    [&](std::string_view id) { return text_at(*boot, 3, id); })) {
        return VolumeKind::Unencrypted;
    }
    if (!text_at(*boot, 3, bitlocker_identifier)) {
        return not_a_vault(image_reasons::not_bitlocker);
    }
    auto types = read_bitlocker_protectors(*reader, *start, load_u64(*boot, 176));
    if (!types) {
        return std::unexpected(types.error());
    }
    return std::find(types->begin(), types->end(), clear_key) != types->end()
               ? VolumeKind::Suspended
               : VolumeKind::Protected;
}

} // namespace pellary
