/*
 * Builds disk images in memory and writes them out. SparseImage keeps a file as a map from page
 * index to fixed-size pages, so ranges never written cost nothing and read back as zeros.
 * write_gpt and write_windows_gpt lay a protective MBR and primary and backup GPT onto such a
 * disk, plain_boot_sector and write_bitlocker_volume place a volume header at a partition start,
 * and make_vhdx wraps a finished disk into a VHDX container whose payload blocks copy only the
 * disk's stored pages. make_vault_image chains them: make_vault_disk fills the disk, then
 * make_vhdx packs it. Every checksum is written last, over bytes whose own checksum field is still
 * zero.
 */
#include "imagekit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

namespace pellary::imagekit {
namespace {

// Rounds up to a multiple of unit, which must be nonzero: round_up(5000, 4096) is 8192, and a
// value already on a multiple is returned unchanged.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Writes sizeof(T) bytes little-endian starting at at; the caller must leave that many bytes of
// room in the span.
template <typename T>
void put_le(std::span<std::byte> bytes, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

// Copies the 16 bytes in stored order, with no byte swapping of any GUID field.
void put_guid(std::span<std::byte> bytes, std::size_t at, const Guid& guid) {
    std::memcpy(bytes.data() + at, guid.data(), guid.size());
}

// Table-driven CRC over the reflected Polynomial: the table is built once per instantiation on
// first use, the register starts at all ones and is inverted at the end.
template <std::uint32_t Polynomial>
std::uint32_t reflected_crc(std::span<const std::byte> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1) != 0 ? (value >> 1) ^ Polynomial : value >> 1;
            }
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::byte b : bytes) {
        crc = table[(crc ^ std::to_integer<std::uint32_t>(b)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFF;
}

// Marks 16 bytes as a random (version 4) GUID.
Guid as_version_4(Guid guid) {
    // Forces the top four bits of byte 7 to 0100 and the top two bits of byte 8 to 10, keeping the
    // remaining bits as given.
    guid[7] = static_cast<std::uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
    return guid;
}

// A GUID that differs per call and per seed, for identities nobody compares.
Guid made_up_guid(std::uint32_t seed) {
    Guid guid{};
    // A linear congruential sequence whose top byte fills each GUID byte; the result depends only
    // on seed, so the same seed always yields the same 16 bytes, as with made_up_guid(1) in both
    // VHDX headers.
    std::uint32_t state = 0x9E3779B9u ^ seed;
    for (auto& byte : guid) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return as_version_4(guid);
}

// A random GUID, for identities that must differ between images.
Guid fresh_guid() {
    // A new random_device per call; each byte takes the low eight bits of one draw.
    std::random_device random;
    Guid guid{};
    for (auto& byte : guid) {
        byte = static_cast<std::uint8_t>(random() & 0xFF);
    }
    return as_version_4(guid);
}

} // namespace

// ---- SparseImage -----------------------------------------------------------------------------

void SparseImage::resize(std::uint64_t size) {
    // Pages wholly past the new size are dropped: with size at 2.5 pages, round_up gives 3 and
    // pages 3 and up go. The tail of the partial last page is zeroed so that growing the image
    // later reads zeros rather than stale bytes.
    size_ = size;
    pages_.erase(pages_.lower_bound(round_up(size, page_size) / page_size), pages_.end());
    if (size % page_size != 0) {
        if (auto last = pages_.find(size / page_size); last != pages_.end()) {
            std::fill(last->second.begin() + static_cast<std::ptrdiff_t>(size % page_size),
                      last->second.end(), std::byte{0});
        }
    }
}

void SparseImage::write(std::uint64_t offset, std::span<const std::byte> bytes) {
    // The size grows to cover the end of the write and never shrinks here.
    size_ = std::max(size_, offset + bytes.size());
    while (!bytes.empty()) {
        const std::uint64_t within = offset % page_size;
        // A write is split at page boundaries; each pass copies at most the rest of the current
        // page.
        const std::size_t count = std::min<std::uint64_t>(bytes.size(), page_size - within);
        auto [page, fresh] = pages_.try_emplace(offset / page_size);
        // A newly created page is zeroed before the copy, so the parts of it outside the written
        // range read as zero.
        if (fresh) {
            page->second.fill(std::byte{0});
        }
        std::memcpy(page->second.data() + within, bytes.data(), count);
        bytes = bytes.subspan(count);
        offset += count;
    }
}

void SparseImage::read(std::uint64_t offset, std::span<std::byte> out) const {
    while (!out.empty()) {
        const std::uint64_t within = offset % page_size;
        const std::size_t count = std::min<std::uint64_t>(out.size(), page_size - within);
        const auto page = pages_.find(offset / page_size);
        // Missing pages and bytes at or beyond size_ read as zeros, so reading past the end fills
        // rather than fails.
        if (page == pages_.end() || offset >= size_) {
            std::fill_n(out.begin(), count, std::byte{0});
        } else {
            std::memcpy(out.data(), page->second.data() + within, count);
        }
        out = out.subspan(count);
        offset += count;
    }
}

Bytes SparseImage::read(std::uint64_t offset, std::size_t length) const {
    Bytes bytes(length);
    read(offset, bytes);
    return bytes;
}

// True when any stored page overlaps [offset, offset + length): lower_bound finds the first stored
// page at or after the range's first page, and it overlaps if its index is at most the range's
// last page. The test is per page, so a stored page counts even if it holds only zeros or its
// written bytes lie outside the range.
bool SparseImage::touched(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) {
        return false;
    }
    const auto first = pages_.lower_bound(offset / page_size);
    return first != pages_.end() && first->first <= (offset + length - 1) / page_size;
}

void SparseImage::put_u8(std::uint64_t offset, std::uint8_t value) {
    const std::byte byte{value};
    write(offset, std::span(&byte, 1));
}
void SparseImage::put_u16(std::uint64_t offset, std::uint16_t value) {
    std::array<std::byte, 2> bytes{};
    put_le(bytes, 0, value);
    write(offset, bytes);
}
void SparseImage::put_u32(std::uint64_t offset, std::uint32_t value) {
    std::array<std::byte, 4> bytes{};
    put_le(bytes, 0, value);
    write(offset, bytes);
}
void SparseImage::put_u64(std::uint64_t offset, std::uint64_t value) {
    std::array<std::byte, 8> bytes{};
    put_le(bytes, 0, value);
    write(offset, bytes);
}
void SparseImage::put_text(std::uint64_t offset, std::string_view text) {
    write(offset, std::as_bytes(std::span(text)));
}
void SparseImage::put_guid(std::uint64_t offset, const Guid& guid) {
    write(offset, std::as_bytes(std::span(guid)));
}

// Each stored page is written at its own offset, seeking over gaps; the inner scope closes the
// stream before resize_file sets the exact length, which also covers an unwritten tail. Returns
// false on a stream failure or a resize error.
bool SparseImage::save(const std::filesystem::path& path) const {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& [index, page] : pages_) {
            const std::uint64_t offset = index * page_size;
            // Only the final partial page is cut short, to size_ minus its offset.
            const std::uint64_t count = std::min<std::uint64_t>(page_size, size_ - offset);
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(reinterpret_cast<const char*>(page.data()),
                      static_cast<std::streamsize>(count));
        }
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::resize_file(path, size_, error);
    return !error;
}

void put_u16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value) {
    put_le(bytes, at, value);
}
void put_u32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
    put_le(bytes, at, value);
}
void put_u64(std::span<std::byte> bytes, std::size_t at, std::uint64_t value) {
    put_le(bytes, at, value);
}
// Copies the text without any terminator.
void put_text(std::span<std::byte> bytes, std::size_t at, std::string_view text) {
    std::memcpy(bytes.data() + at, text.data(), text.size());
}

// crc32c is the checksum of the VHDX headers and region table below; crc32 is the one used for the
// GPT headers and entry arrays.
std::uint32_t crc32c(std::span<const std::byte> bytes) {
    return reflected_crc<0x82F63B78>(bytes);
}
std::uint32_t crc32(std::span<const std::byte> bytes) {
    return reflected_crc<0xEDB88320>(bytes);
}

// ---- VHDX ------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t metadata_required = 0x4;
constexpr std::uint32_t metadata_virtual_disk = 0x2;
constexpr std::uint32_t leave_blocks_allocated = 0x1;
constexpr std::uint32_t has_parent = 0x2;
// Block state stored in each BAT entry by OR-ing it with the payload's file offset, whose low bits
// must therefore be clear.
constexpr std::uint64_t payload_fully_present = 6;
// The metadata table fills the first 64 KiB of the metadata region; item values are placed
// directly after it.
constexpr std::uint64_t metadata_table_size = 64 * KiB;

// Both header copies are built by this function and differ only in sequence, 1 and 2. The checksum
// at offset 4 is computed last, over the full 4 KiB with that field still zero.
Bytes vhdx_header(std::uint64_t sequence, const VhdxLayout& layout) {
    Bytes header(4 * KiB);
    put_text(header, 0, "head");
    put_u64(header, 8, sequence);
    put_guid(header, 16, made_up_guid(1)); // file write GUID
    put_guid(header, 32, made_up_guid(2)); // data write GUID
    // The log GUID stays zero: there is no log to replay.
    put_u16(header, 64, 0); // log version
    put_u16(header, 66, 1); // version
    // The 1 MiB log length matches the empty 1 MiB region that make_vhdx reserves at log_offset.
    put_u32(header, 68, static_cast<std::uint32_t>(1 * MiB));
    put_u64(header, 72, layout.log_offset);
    put_u32(header, 4, crc32c(header));
    return header;
}

// Two 32-byte entries follow the 16-byte table header, which holds the entry count at offset 8.
// The crc32c at offset 4 covers all 64 KiB and is written last.
Bytes region_table(const VhdxLayout& layout) {
    Bytes table(64 * KiB);
    put_text(table, 0, "regi");
    put_u32(table, 8, 2);
    put_guid(table, 16, guids::block_table_region);
    put_u64(table, 32, layout.block_table_offset);
    put_u32(table, 40, layout.block_table_length);
    put_u32(table, 44, 1); // required
    put_guid(table, 48, guids::metadata_region);
    put_u64(table, 64, layout.metadata_offset);
    put_u32(table, 72, static_cast<std::uint32_t>(1 * MiB));
    put_u32(table, 76, 1);
    put_u32(table, 4, crc32c(table));
    return table;
}

struct MetadataItem {
    Guid id;
    Bytes value;
    std::uint32_t flags;
};

// Values are laid back to back right after the table and their file positions are recorded in
// layout. Offsets are relative to the metadata region: parameters at 64 KiB (8 bytes), disk size
// at +8, page 83 data at +16 (16 bytes), logical sector size at +32, physical at +36. The table
// itself is written after all values.
void write_metadata(SparseImage& file, VhdxLayout& layout, const VhdxOptions& options) {
    Bytes parameters(8);
    put_u32(parameters, 0, options.block_size);
    put_u32(parameters, 4,
            (options.allocation == Allocation::Fixed ? leave_blocks_allocated : 0u) |
                (options.parent == Parent::Differencing ? has_parent : 0u));
    Bytes disk_size(8);
    put_u64(disk_size, 0, options.virtual_size);
    Bytes page83(16);
    // Without a disk_id each image gets a new random identifier, so two images built with the same
    // options still differ here.
    put_guid(page83, 0, options.disk_id ? *options.disk_id : fresh_guid());
    Bytes logical(4);
    put_u32(logical, 0, options.logical_sector_size);
    Bytes physical(4);
    put_u32(physical, 0, options.physical_sector_size);
    const MetadataItem items[] = {
        {guids::file_parameters, parameters, metadata_required},
        {guids::virtual_disk_size, disk_size, metadata_required | metadata_virtual_disk},
        {guids::page83_data, page83, metadata_required | metadata_virtual_disk},
        {guids::logical_sector_size, logical, metadata_required | metadata_virtual_disk},
        {guids::physical_sector_size, physical, metadata_required | metadata_virtual_disk},
    };

    Bytes table(metadata_table_size);
    put_text(table, 0, "metadata");
    put_u16(table, 10, static_cast<std::uint16_t>(std::size(items)));
    std::uint32_t item_offset = metadata_table_size;
    std::size_t at = 32;
    for (const MetadataItem& item : items) {
        put_guid(table, at, item.id);
        // Each 32-byte table entry holds the item GUID, then its offset, length and flags at +16,
        // +20 and +24.
        put_u32(table, at + 16, item_offset);
        put_u32(table, at + 20, static_cast<std::uint32_t>(item.value.size()));
        put_u32(table, at + 24, item.flags);
        file.write(layout.metadata_offset + item_offset, item.value);
        if (item.id == guids::file_parameters) {
            layout.file_parameters_item = layout.metadata_offset + item_offset;
        } else if (item.id == guids::virtual_disk_size) {
            layout.virtual_disk_size_item = layout.metadata_offset + item_offset;
        } else if (item.id == guids::logical_sector_size) {
            layout.logical_sector_size_item = layout.metadata_offset + item_offset;
        }
        item_offset += static_cast<std::uint32_t>(item.value.size());
        at += 32;
    }
    file.write(layout.metadata_offset, table);
}

} // namespace

Vhdx make_vhdx(const VhdxOptions& options, const SparseImage& disk) {
    Vhdx vhdx;
    VhdxLayout& layout = vhdx.layout;
    SparseImage& file = vhdx.file;
    const std::uint64_t block_size = options.block_size;

    // Sectors covered by one sector-bitmap block divided by block size: for 512-byte sectors and a
    // 32 MiB block, 512 × 2^23 / 2^25 gives 128.
    layout.chunk_ratio = (std::uint64_t{options.logical_sector_size} << 23) / block_size;
    layout.payload_blocks = (options.virtual_size + block_size - 1) / block_size;
    // One sector-bitmap entry follows every chunk_ratio payload entries; 300 blocks with a ratio
    // of 128 need 300 + 299/128 = 302 entries.
    layout.block_table_entries =
        layout.payload_blocks == 0
            ? 0
            : layout.payload_blocks + (layout.payload_blocks - 1) / layout.chunk_ratio;
    // Windows puts the log at 1 MiB, then the metadata region, then the BAT, each MiB-aligned.
    layout.log_offset = 1 * MiB;
    layout.metadata_offset = 2 * MiB;
    layout.block_table_offset = 3 * MiB;
    // Eight bytes per entry, rounded up to whole MiB, and never less than 1 MiB even with no
    // blocks.
    layout.block_table_length = static_cast<std::uint32_t>(
        round_up(std::max<std::uint64_t>(layout.block_table_entries * 8, 1), MiB));

    Bytes identifier(64 * KiB);
    put_text(identifier, 0, "vhdxfile");
    const std::u16string creator = u"Pellary image kit";
    // The creator is copied as raw UTF-16 code units from offset 8, with no terminator.
    std::memcpy(identifier.data() + 8, creator.data(), creator.size() * 2);
    file.write(0, identifier);
    file.write(VhdxLayout::header_offsets[0], vhdx_header(1, layout));
    file.write(VhdxLayout::header_offsets[1], vhdx_header(2, layout));
    const Bytes regions = region_table(layout);
    file.write(VhdxLayout::region_table_offsets[0], regions);
    file.write(VhdxLayout::region_table_offsets[1], regions);
    // Growing the file to 2 MiB makes the log region exist as zeros before the metadata is written
    // behind it.
    file.resize(layout.log_offset + 1 * MiB); // the log region: empty
    write_metadata(file, layout, options);

    Bytes block_table(layout.block_table_length);
    // Payload blocks are placed one after another, starting directly after the block table.
    std::uint64_t next_payload = layout.block_table_offset + layout.block_table_length;
    for (std::uint64_t block = 0; block < layout.payload_blocks; ++block) {
        const std::uint64_t start = block * block_size;
        const std::uint64_t length = std::min(block_size, options.virtual_size - start);
        // Dynamic images skip blocks with no stored page; fixed images give every block a BAT
        // entry and file space, even if nothing is copied into it.
        if (options.allocation == Allocation::Dynamic && !disk.touched(start, length)) {
            continue; // not present: reads as zeros
        }
        put_u64(block_table, layout.block_table_index(block) * 8,
                next_payload | payload_fully_present);
        // Only stored pages overlapping the block are copied, each at its distance from the block
        // start.
        for (auto page = disk.pages().lower_bound(start / SparseImage::page_size);
             page != disk.pages().end() && page->first * SparseImage::page_size < start + length;
             ++page) {
            const std::uint64_t offset = page->first * SparseImage::page_size;
            file.write(next_payload + (offset - start), page->second);
        }
        // Every present block takes a full block_size of file, including a short final block.
        next_payload += block_size;
    }
    file.write(layout.block_table_offset, block_table);
    // The file ends right after the last present payload block; untouched space reads as zeros.
    file.resize(next_payload);
    return vhdx;
}

// ---- GPT -------------------------------------------------------------------------------------

namespace {

// A 92-byte header whose crc32 at offset 16 is computed last; the primary and backup copies swap
// current and backup and point to different entry arrays.
Bytes gpt_header(const GptOptions& options, std::uint64_t current, std::uint64_t backup,
                 std::uint64_t first_usable, std::uint64_t last_usable, std::uint64_t entry_lba,
                 std::uint32_t entries_crc) {
    Bytes header(92);
    put_text(header, 0, "EFI PART");
    put_u32(header, 8, 0x00010000); // revision 1.0
    put_u32(header, 12, 92);
    put_u64(header, 24, current);
    put_u64(header, 32, backup);
    put_u64(header, 40, first_usable);
    put_u64(header, 48, last_usable);
    put_guid(header, 56, options.disk_guid);
    put_u64(header, 72, entry_lba);
    put_u32(header, 80, options.entry_count);
    put_u32(header, 84, options.entry_size);
    put_u32(header, 88, entries_crc);
    put_u32(header, 16, crc32(header));
    return header;
}

} // namespace

// With 512-byte sectors, 128 entries of 128 bytes and entry_lba 2, the array takes 32 sectors and
// first_usable is 34. On a 1 GiB disk last_lba is 2097151, the backup array starts at 2097119 and
// last_usable is 2097118.
void write_gpt(SparseImage& disk, const GptOptions& options) {
    const std::uint64_t sector = options.sector_size;
    const std::uint64_t last_lba = disk.size() / sector - 1;
    const std::uint64_t array_bytes = std::uint64_t{options.entry_count} * options.entry_size;
    const std::uint64_t array_sectors = (array_bytes + sector - 1) / sector;

    Bytes entries(array_bytes);
    // Partitions beyond entry_count are dropped, and names are cut to 36 UTF-16 units.
    for (std::size_t i = 0; i < options.partitions.size() && i < options.entry_count; ++i) {
        const GptPartition& partition = options.partitions[i];
        const std::size_t at = i * options.entry_size;
        put_guid(entries, at, partition.type);
        put_guid(entries, at + 16, partition.unique);
        put_u64(entries, at + 32, partition.first_lba);
        put_u64(entries, at + 40, partition.last_lba);
        put_u64(entries, at + 48, partition.attributes);
        for (std::size_t c = 0; c < partition.name.size() && c < 36; ++c) {
            put_u16(entries, at + 56 + 2 * c, partition.name[c]);
        }
    }
    const std::uint32_t entries_crc = crc32(entries);
    const std::uint64_t backup_entry_lba = last_lba - array_sectors;
    const std::uint64_t first_usable = options.entry_lba + array_sectors;
    const std::uint64_t last_usable = backup_entry_lba - 1;

    Bytes mbr(512);
    // The protective entry starts at LBA 1 and spans last_lba sectors, which reaches the disk's
    // end; the count is clamped to 32 bits for larger disks.
    mbr[446 + 4] = std::byte{0xEE}; // one protective partition over the whole disk
    put_u32(mbr, 446 + 8, 1);
    put_u32(mbr, 446 + 12,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(last_lba, 0xFFFFFFFF)));
    mbr[446 + 2] = std::byte{0x02};
    mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = std::byte{0xFF};
    mbr[510] = std::byte{0x55};
    mbr[511] = std::byte{0xAA};
    disk.write(0, mbr);

    // Primary header at LBA 1, backup header in the last sector; both carry the same usable range
    // and entry CRC.
    disk.write(sector, gpt_header(options, 1, last_lba, first_usable, last_usable,
                                  options.entry_lba, entries_crc));
    disk.write(options.entry_lba * sector, entries);
    disk.write(backup_entry_lba * sector, entries);
    disk.write(last_lba * sector, gpt_header(options, last_lba, 1, first_usable, last_usable,
                                             backup_entry_lba, entries_crc));
}

// Assumes 128 entries of 128 bytes. With 512-byte sectors the reserved partition runs from 34 to
// 32801 (16 MiB) and the data partition starts at 34816, the next MiB boundary. On 1 GiB it ends
// at 2095103, the last whole MiB before the backup array.
PartitionExtent write_windows_gpt(SparseImage& disk, std::uint32_t sector_size) {
    const std::uint64_t sectors_per_mib = MiB / sector_size;
    const std::uint64_t array_sectors = 128 * 128 / sector_size;
    const std::uint64_t first_usable = 2 + array_sectors;
    const std::uint64_t last_usable = disk.size() / sector_size - 1 - array_sectors - 1;
    const std::uint64_t reserved_end = first_usable + 16 * sectors_per_mib - 1;
    const std::uint64_t data_first = round_up(reserved_end + 1, sectors_per_mib);
    const std::uint64_t data_last = (last_usable + 1) / sectors_per_mib * sectors_per_mib - 1;

    GptOptions options;
    options.sector_size = sector_size;
    options.disk_guid = made_up_guid(4);
    options.partitions = {
        {guids::microsoft_reserved_partition, made_up_guid(5), first_usable, reserved_end, 0,
         u"Microsoft reserved partition"},
        {guids::basic_data_partition, made_up_guid(6), data_first, data_last, 0,
         u"Basic data partition"},
    };
    write_gpt(disk, options);
    return {data_first, data_last};
}

// ---- Volumes ---------------------------------------------------------------------------------

Bytes plain_boot_sector(PlainVolume kind, std::uint32_t sector_size, std::uint64_t sectors) {
    // Only a 512-byte boot sector is built, with a jump, an OEM label and a few geometry fields
    // for the chosen kind; all other bytes stay zero.
    Bytes boot(512);
    boot[510] = std::byte{0x55};
    boot[511] = std::byte{0xAA};
    // The short jump's second byte is the kind-specific target, and the third byte is a nop.
    const auto jump = [&](std::uint8_t target) {
        boot[0] = std::byte{0xEB};
        boot[1] = std::byte{target};
        boot[2] = std::byte{0x90};
    };
    switch (kind) {
    case PlainVolume::Fat32:
        jump(0x58);
        put_text(boot, 3, "MSDOS5.0");
        put_u16(boot, 11, static_cast<std::uint16_t>(sector_size));
        boot[13] = std::byte{8};    // sectors per cluster
        put_u16(boot, 14, 32);      // reserved sectors
        boot[16] = std::byte{2};    // FATs
        boot[21] = std::byte{0xF8}; // fixed disk
        put_u32(boot, 32, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFF)));
        put_u32(boot, 44, 2); // root cluster
        boot[66] = std::byte{0x29};
        put_text(boot, 71, "NO NAME    FAT32   ");
        break;
    case PlainVolume::Ntfs:
        jump(0x52);
        put_text(boot, 3, "NTFS    ");
        put_u16(boot, 11, static_cast<std::uint16_t>(sector_size));
        // Sectors per cluster for 4 KiB clusters: 8 with 512-byte sectors, 1 with 4096-byte ones.
        boot[13] = std::byte{static_cast<std::uint8_t>(4096 / sector_size)}; // 4 KiB clusters
        boot[21] = std::byte{0xF8};
        put_u64(boot, 40, sectors - 1);
        // With 512-byte sectors this is 786432 / 8 / 8 = 12288; with 4096-byte sectors it is
        // 98304.
        put_u64(boot, 48, 786432 / (4096 / sector_size) / 8); // $MFT cluster
        put_u64(boot, 56, 2);                                 // $MFTMirr cluster
        boot[64] = std::byte{0xF6};                           // 1 KiB records
        boot[68] = std::byte{1};
        break;
    case PlainVolume::ExFat:
        jump(0x76);
        put_text(boot, 3, "EXFAT   ");
        put_u64(boot, 72, sectors);
        // Sector size is stored as its power-of-two exponent: 512 gives 9, 4096 gives 12, so
        // sector_size must be a power of two.
        boot[108] = std::byte{static_cast<std::uint8_t>(std::countr_zero(sector_size))};
        boot[109] = std::byte{3};
        boot[110] = std::byte{1};
        break;
    case PlainVolume::ReFs:
        boot[0] = boot[1] = boot[2] = std::byte{0};
        // The explicit length keeps the four trailing NUL bytes in the label.
        put_text(boot, 3, std::string_view("ReFS\0\0\0\0", 8));
        put_text(boot, 16, "FSRS");
        put_u64(boot, 24, sectors);
        put_u32(boot, 32, sector_size);
        // ReFS gets neither a jump nor the boot signature.
        boot[510] = boot[511] = std::byte{0};
        break;
    }
    return boot;
}

namespace {

constexpr std::uint16_t entry_property = 0x0000;
constexpr std::uint16_t entry_volume_master_key = 0x0002;
constexpr std::uint16_t entry_full_volume_key = 0x0003;
constexpr std::uint16_t entry_description = 0x0007;
constexpr std::uint16_t value_unicode = 0x0002;
constexpr std::uint16_t value_stretch_key = 0x0003;
constexpr std::uint16_t value_aes_ccm_key = 0x0005;
constexpr std::uint16_t value_volume_master_key = 0x0008;
constexpr std::uint32_t xts_aes_256 = 0x8005;

void append_entry(Bytes& out, std::uint16_t type, std::uint16_t value_type,
                  std::span<const std::byte> value) {
    const std::size_t at = out.size();
    out.resize(at + 8 + value.size());
    put_u16(out, at, static_cast<std::uint16_t>(8 + value.size()));
    put_u16(out, at + 2, type);
    put_u16(out, at + 4, value_type);
    put_u16(out, at + 6, 1);
    std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
}

Bytes filler(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    // Byte i is (seed × 31 + 7i) mod 256, so seed 7 gives 217, 224, 231 and so on, the same on
    // every run.
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::byte>((seed * 31 + i * 7) & 0xFF);
    }
    return bytes;
}

// A volume master key protected by `type`: its identifier, time, type, and its wrapped key.
Bytes volume_master_key(std::uint16_t type, std::uint32_t index) {
    // A password protector also gets a nested stretch-key property with method 0x1000 and an
    // all-zero salt. Every key gets a 72-byte AES-CCM entry of filler.
    Bytes value(28);
    put_guid(value, 0, made_up_guid(100 + index));
    put_u64(value, 16, 0x01D9'0000'0000'0000ULL + index); // modification time
    put_u16(value, 26, type);
    if (type == protection::password) {
        Bytes stretch(4 + 16); // encryption method, salt
        put_u32(stretch, 0, 0x1000);
        append_entry(value, entry_property, value_stretch_key, stretch);
    }
    append_entry(value, entry_property, value_aes_ccm_key, filler(12 + 16 + 44, 7));
    return value;
}

std::array<std::uint64_t, 3> block_offsets_of(const BitLockerOptions& options) {
    // Explicit offsets win unless all three are zero. Otherwise the three blocks are placed at 2
    // MiB plus 0, one and two thirds of the volume, each third rounded down to 64 KiB; a 3 GiB
    // volume gives 2 MiB, 1 GiB + 2 MiB and 2 GiB + 2 MiB.
    if (options.block_offsets != std::array<std::uint64_t, 3>{}) {
        return options.block_offsets;
    }
    const std::uint64_t third = options.volume_size / 3 / (64 * KiB) * (64 * KiB);
    return {2 * MiB, 2 * MiB + third, 2 * MiB + 2 * third};
}

} // namespace

Bytes bitlocker_metadata_block(const BitLockerOptions& options) {
    const auto offsets = block_offsets_of(options);
    Bytes entries;
    const std::u16string description = u"PELLARY Vault";
    append_entry(entries, entry_description, value_unicode,
                 std::as_bytes(std::span(description.data(), description.size())));
    for (std::uint32_t i = 0; i < options.protectors.size(); ++i) {
        append_entry(entries, entry_volume_master_key, value_volume_master_key,
                     volume_master_key(options.protectors[i], i));
    }
    append_entry(entries, entry_full_volume_key, value_aes_ccm_key, filler(12 + 16 + 76, 9));

    // A 64-byte block header is followed by a 48-byte metadata header at offset 64, then the
    // entries from 112; both size fields hold 48 plus the entry bytes.
    Bytes block(112 + entries.size());
    put_text(block, 0, "-FVE-FS-");
    put_u16(block, 8, 0x0040);
    put_u16(block, 10, 2); // version
    put_u64(block, 16, options.volume_size);
    put_u32(block, 28, 16); // volume header sectors
    put_u64(block, 32, offsets[0]);
    put_u64(block, 40, offsets[1]);
    put_u64(block, 48, offsets[2]);
    put_u64(block, 56, offsets[0] + 64 * KiB); // where the volume's own header is kept
    const auto metadata_size = static_cast<std::uint32_t>(48 + entries.size());
    put_u32(block, 64, metadata_size);
    put_u32(block, 68, 1);
    put_u32(block, 72, 48);
    put_u32(block, 76, metadata_size);
    put_guid(block, 80, options.volume_guid);
    put_u32(block, 96, 1);
    put_u32(block, 100, xts_aes_256);
    put_u64(block, 104, 0x01D9'0000'0000'0000ULL);
    std::copy(entries.begin(), entries.end(), block.begin() + 112);
    return block;
}

void write_bitlocker_volume(SparseImage& disk, std::uint64_t start,
                            const BitLockerOptions& options) {
    const auto offsets = block_offsets_of(options);
    Bytes boot(512);
    boot[0] = std::byte{0xEB};
    boot[1] = std::byte{0x58};
    boot[2] = std::byte{0x90};
    put_text(boot, 3, "-FVE-FS-");
    put_u16(boot, 11, static_cast<std::uint16_t>(options.sector_size));
    boot[13] = std::byte{8};
    boot[21] = std::byte{0xF8};
    put_u64(boot, 176, offsets[0]);
    put_u64(boot, 184, offsets[1]);
    put_u64(boot, 192, offsets[2]);
    boot[510] = std::byte{0x55};
    boot[511] = std::byte{0xAA};
    disk.write(start, boot);
    // The block depends only on options, so the three copies written at the boot sector's three
    // offsets are identical.
    for (std::uint64_t offset : offsets) {
        disk.write(start + offset, bitlocker_metadata_block(options));
    }
}

// ---- Whole vaults ----------------------------------------------------------------------------

SparseImage make_vault_disk(std::uint64_t virtual_size, std::uint32_t sector_size,
                            VaultVolume volume) {
    SparseImage disk(virtual_size);
    // The GPT is written first so that the data partition's extent fixes where the volume header
    // goes and how large the volume is.
    const PartitionExtent data = write_windows_gpt(disk, sector_size);
    const std::uint64_t start = data.first_lba * sector_size;
    const std::uint64_t volume_size = (data.last_lba - data.first_lba + 1) * sector_size;
    if (volume == VaultVolume::Ntfs) {
        disk.write(start,
                   plain_boot_sector(PlainVolume::Ntfs, sector_size, volume_size / sector_size));
        return disk;
    }
    BitLockerOptions options;
    options.sector_size = sector_size;
    options.volume_size = volume_size;
    options.volume_guid = made_up_guid(7);
    options.protectors = {protection::password};
    // Every BitLocker vault gets a password protector; a suspended one also gets a clear-key
    // protector.
    if (volume == VaultVolume::Suspended) {
        options.protectors.push_back(protection::clear_key);
    }
    write_bitlocker_volume(disk, start, options);
    return disk;
}

Vhdx make_vault_image(const VaultImageOptions& options) {
    // The VHDX logical sector size is also the disk's sector size, so the GPT inside uses the same
    // sectors as the container reports.
    return make_vhdx(options.vhdx,
                     make_vault_disk(options.vhdx.virtual_size, options.vhdx.logical_sector_size,
                                     options.volume));
}

} // namespace pellary::imagekit
