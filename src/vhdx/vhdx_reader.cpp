/*
 * Turns a VHDX file into a readable virtual disk in one pass: read_vhdx_layout checks the
 * "vhdxfile" identifier, takes the first region table copy that names both the block table and the
 * metadata region, reads the metadata table and three of its items, checks them, and loads the
 * block table. read_virtual then maps each virtual offset to a block table entry, skipping the
 * interleaved sector-bitmap entries, and copies present blocks from the file while every other
 * block stays zero. All file access goes through read_into, which seeks and then loops over short
 * reads, and each step hands back the first failure unchanged.
 */
#include "vhdx/vhdx_reader.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

namespace pellary {
namespace {

constexpr std::uint64_t region_table_offsets[] = {196'608, 262'144};
// Caps both the region table and the metadata table, so an entry array read is at most 2047 × 32 =
// 65,504 bytes.
constexpr std::uint32_t max_table_entries = 2047;
constexpr std::size_t table_entry_size = 32;
// 4 MiB holds 524,288 block table entries; a longer region is read only in part.
constexpr std::uint64_t max_block_table_bytes = 4'194'304;
constexpr std::uint64_t min_block_size = 1'048'576;
constexpr std::uint64_t max_block_size = 268'435'456;
constexpr std::uint32_t has_parent_flag = 0x2;

// BAT entry states that matter; every other state reads as zeros.
constexpr std::uint64_t fully_present = 6;
constexpr std::uint64_t partially_present = 7;

// Fills `buffer` from `offset`; the system's error, if any, is of no use to the user.
VaultResult<void> read_into(ByteSource& file, std::uint64_t offset, std::span<std::byte> buffer) {
    // seek takes a signed offset, so a larger value would turn negative; it is reported as the
    // file ending early instead.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !file.seek(static_cast<std::int64_t>(offset))) {
        return not_a_vault(vhdx_reasons::ends_early);
    }
    while (!buffer.empty()) {
        auto count = file.read(buffer);
        // A read of zero bytes means the end of the source; without this test the loop would never
        // end there.
        if (!count || *count == 0) {
            return not_a_vault(vhdx_reasons::ends_early);
        }
        // The min keeps a source that reports more than was asked from moving the span past its
        // end.
        buffer = buffer.subspan(std::min(*count, buffer.size()));
    }
    return {};
}

// The first table entry whose GUID is `id`.
std::optional<std::span<const std::byte>> find_entry(std::span<const std::byte> entries,
                                                     const Guid& id) {
    // Only whole 32-byte slots are compared, each by the GUID at its start; a trailing partial
    // slot is ignored.
    for (std::size_t at = 0; at + table_entry_size <= entries.size(); at += table_entry_size) {
        if (bytes_equal(entries, at, id)) {
            return entries.subspan(at, table_entry_size);
        }
    }
    return std::nullopt;
}

// One region table copy, or nothing when it is unusable for any reason.
std::optional<RegionLocations> read_region_table(ByteSource& file, std::uint64_t offset) {
    auto header = read_exact_at(file, offset, 16);
    // The count at offset 8 is bounded before it sizes the next read.
    if (!header || !text_at(*header, 0, "regi") || load_u32(*header, 8) > max_table_entries) {
        return std::nullopt;
    }
    auto entries = read_exact_at(file, offset + 16, load_u32(*header, 8) * table_entry_size);
    if (!entries) {
        return std::nullopt;
    }
    auto block_table = find_entry(*entries, vhdx_guids::block_table);
    auto metadata = find_entry(*entries, vhdx_guids::metadata);
    if (!block_table || !metadata) {
        return std::nullopt;
    }
    // Each entry holds its region's file offset at byte 16 and its length at byte 24.
    return RegionLocations{load_u64(*block_table, 16), load_u32(*block_table, 24),
                           load_u64(*metadata, 16)};
}

bool is_power_of_two(std::uint64_t value) {
    // Clearing the lowest set bit leaves zero only for a single bit: 0x100000 & 0xFFFFF is 0. Zero
    // is excluded first because 0 & (0 - 1) is also 0.
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

VaultResult<Bytes> read_exact_at(ByteSource& file, std::uint64_t offset, std::size_t length) {
    Bytes buffer(length);
    if (auto filled = read_into(file, offset, buffer); !filled) {
        return std::unexpected(filled.error());
    }
    return buffer;
}

VaultResult<RegionLocations> find_regions(ByteSource& file) {
    for (std::uint64_t offset : region_table_offsets) {
        // Any failure of the first copy, whether a read, the signature, the count or a missing
        // entry, falls through to the second.
        if (auto regions = read_region_table(file, offset)) {
            return *regions;
        }
    }
    return not_a_vault(vhdx_reasons::region_table_unreadable);
}

VaultResult<Bytes> find_metadata_item(const MetadataTable& table, const Guid& item,
                                      std::size_t length) {
    auto entry = find_entry(table.entries, item);
    if (!entry) {
        return not_a_vault(vhdx_reasons::metadata_incomplete);
    }
    // The item's offset, at byte 16 of its entry, is relative to the metadata region's start.
    return read_exact_at(*table.file, table.region_offset + load_u32(*entry, 16), length);
}

VaultResult<BlockTable> read_block_table(ByteSource& file, std::uint64_t offset,
                                         std::size_t length) {
    BlockTable entries((length + 7) / 8); // room for the remainder, which is dropped below
    const auto storage = std::as_writable_bytes(std::span(entries)).first(length);
    if (auto filled = read_into(file, offset, storage); !filled) {
        return std::unexpected(filled.error());
    }
    // With length 20, three entries (24 bytes) were allocated and 20 bytes read into them; two
    // entries are kept and the 4 stray bytes are dropped.
    entries.resize(length / 8);
    // On a big-endian host, each entry's bytes as read are decoded as little-endian in place.
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint64_t& entry : entries) {
            entry = load_u64(std::as_bytes(std::span(&entry, 1)), 0);
        }
    }
    return entries;
}

VaultResult<VhdxTables> read_vhdx_tables(ByteSource& file) {
    auto identifier = read_exact_at(file, 0, 8);
    if (!identifier) {
        return std::unexpected(identifier.error());
    }
    if (!text_at(*identifier, 0, "vhdxfile")) {
        return not_a_vault(vhdx_reasons::not_vhdx);
    }
    auto regions = find_regions(file);
    if (!regions) {
        return std::unexpected(regions.error());
    }
    auto header = read_exact_at(file, regions->metadata_offset, 32);
    if (!header) {
        return std::unexpected(header.error());
    }
    if (!text_at(*header, 0, "metadata")) {
        return not_a_vault(vhdx_reasons::metadata_unreadable);
    }
    // The entry count is a 16-bit field at byte 10 of the 32-byte header.
    const std::uint16_t entry_count = load_u16(*header, 10);
    if (entry_count > max_table_entries) {
        return not_a_vault(vhdx_reasons::metadata_malformed);
    }
    auto entries = read_exact_at(file, regions->metadata_offset + 32,
                                 std::size_t{entry_count} * table_entry_size);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    return VhdxTables{*regions,
                      MetadataTable{regions->metadata_offset, &file, std::move(*entries)}};
}

VaultResult<VirtualDiskReader> read_vhdx_layout(ByteSource& file) {
    auto tables = read_vhdx_tables(file);
    if (!tables) {
        return std::unexpected(tables.error());
    }
    const RegionLocations& regions = tables->regions;
    const MetadataTable& table = tables->metadata;

    // All three items are read before any of their values is judged.
    auto parameters = find_metadata_item(table, vhdx_guids::file_parameters, 8);
    if (!parameters) {
        return std::unexpected(parameters.error());
    }
    auto disk_size = find_metadata_item(table, vhdx_guids::virtual_disk_size, 8);
    if (!disk_size) {
        return std::unexpected(disk_size.error());
    }
    auto sector = find_metadata_item(table, vhdx_guids::logical_sector_size, 4);
    if (!sector) {
        return std::unexpected(sector.error());
    }
    // Bit 1 of the flags at byte 4 marks a disk with a parent; the block size is the 32-bit value
    // at byte 0.
    if ((load_u32(*parameters, 4) & has_parent_flag) != 0) {
        return not_a_vault(vhdx_reasons::differencing);
    }
    const std::uint64_t block_size = load_u32(*parameters, 0);
    if (!is_power_of_two(block_size) || block_size < min_block_size ||
        block_size > max_block_size) {
        return not_a_vault(vhdx_reasons::block_size_invalid);
    }
    // With 512-byte sectors and 1 MiB blocks, the ratio computed below is 2^32 / 2^20 = 4096.
    const std::uint32_t sector_size = load_u32(*sector, 0);
    if (sector_size != 512 && sector_size != 4096) {
        return not_a_vault(vhdx_reasons::sector_size_invalid);
    }
    // Payload blocks covered by one sector-bitmap block; with these sizes, 16 to 32768.
    const std::uint64_t chunk_ratio = (std::uint64_t{sector_size} << 23) / block_size;

    // When the region is longer than the cap, virtual offsets whose entries were not loaded fail
    // later in read_virtual with beyond_block_table.
    auto block_table = read_block_table(file, regions.block_table_offset,
                                        static_cast<std::size_t>(std::min<std::uint64_t>(
                                            regions.block_table_length, max_block_table_bytes)));
    if (!block_table) {
        return std::unexpected(block_table.error());
    }
    return VirtualDiskReader{.block_table = std::move(*block_table),
                             .file = &file,
                             .block_size = block_size,
                             .chunk_ratio = chunk_ratio,
                             .virtual_size = load_u64(*disk_size, 0),
                             .sector_size = sector_size};
}

VaultResult<Bytes> read_virtual(const VirtualDiskReader& reader, std::uint64_t offset,
                                std::size_t length) {
    // The first test keeps offset + length from overflowing before it is compared with the virtual
    // size.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset ||
        offset + length > reader.virtual_size) {
        return not_a_vault(vhdx_reasons::outside_disk);
    }
    Bytes result(length);
    std::span<std::byte> rest(result);
    std::uint64_t position = offset;
    while (!rest.empty()) {
        const std::uint64_t block = position / reader.block_size;
        const std::uint64_t within = position % reader.block_size;
        // Each pass stays within one block, so one entry covers all of its bytes.
        const std::size_t count = std::min<std::uint64_t>(rest.size(), reader.block_size - within);
        // One sector-bitmap entry follows every chunk-ratio payload entries.
        const std::uint64_t index = block + block / reader.chunk_ratio;
        // With a ratio of 4096, block 5000 maps to index 5001, past the one bitmap entry after the
        // first 4096 payload entries.
        if (index >= reader.block_table.size()) {
            return not_a_vault(vhdx_reasons::beyond_block_table);
        }
        const std::uint64_t entry = reader.block_table[index];
        // The low three bits of an entry hold its state.
        const std::uint64_t state = entry & 0x7;
        if (state == partially_present) {
            return not_a_vault(vhdx_reasons::differencing);
        }
        if (state == fully_present) {
            // Bits 20 and up give the block's file offset, always a multiple of 1 MiB.
            const std::uint64_t payload = entry & ~std::uint64_t{0xFFFFF};
            if (auto filled = read_into(*reader.file, payload + within, rest.first(count));
                !filled) {
                return std::unexpected(filled.error());
            }
        } // any other state reads as zeros, already in place
        rest = rest.subspan(count);
        position += count;
    }
    return result;
}

} // namespace pellary
