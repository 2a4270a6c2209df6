// Reading the VHDX container of a vault image without attaching it.
//
// The reader finds the block allocation table (BAT) and the metadata region through the region
// table, takes the block size, the has-parent flag, the virtual disk size and the logical sector
// size from the metadata, and then serves byte ranges of the virtual disk through the BAT. Only
// what the inspection needs is read or checked: headers, log, checksums and other regions and
// metadata items are ignored. Every read is bounded by the format's limits and by fixed caps.
//
// Every failure is VaultError NotAVault with one of the reasons below; the first failure ends
// the sequence. The reader only reads through a source the caller owns (it moves the source's
// position and never closes it) and keeps nothing between calls.
#pragma once

#include "model/vault_error.h"
#include "vhdx/byte_source.h"
#include "vhdx/little_endian.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellary {

using Bytes = std::vector<std::byte>;

namespace vhdx_reasons {
inline constexpr std::string_view ends_early = "The file ends early.";
inline constexpr std::string_view not_vhdx = "It is not a VHDX disk image.";
inline constexpr std::string_view region_table_unreadable = "Its VHDX region table is unreadable.";
inline constexpr std::string_view metadata_unreadable = "Its VHDX metadata is unreadable.";
inline constexpr std::string_view metadata_malformed = "Its VHDX metadata is malformed.";
inline constexpr std::string_view metadata_incomplete = "Its VHDX metadata is incomplete.";
inline constexpr std::string_view differencing = "It is a differencing disk.";
inline constexpr std::string_view block_size_invalid = "Its VHDX block size is invalid.";
inline constexpr std::string_view sector_size_invalid = "Its VHDX sector size is invalid.";
inline constexpr std::string_view outside_disk = "Its partition table points outside the disk.";
inline constexpr std::string_view beyond_block_table =
    "Its data starts beyond the readable block table.";
} // namespace vhdx_reasons

namespace vhdx_guids {
inline constexpr Guid block_table = guid("2DC27766-F623-4200-9D64-115E9BFD4A08");
inline constexpr Guid metadata = guid("8B7CA206-4790-4B9A-B8FE-575F050F886E");
inline constexpr Guid file_parameters = guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
inline constexpr Guid virtual_disk_size = guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
inline constexpr Guid logical_sector_size = guid("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
inline constexpr Guid page83_data = guid("BECA12AB-B2E6-4523-93EF-C309E000C746");
} // namespace vhdx_guids

// The failure NotAVault with its own copy of a reason.
[[nodiscard]] inline std::unexpected<VaultError> not_a_vault(std::string_view reason) {
    return std::unexpected(VaultError::not_a_vault(std::string(reason)));
}

// Exactly `length` bytes of the source from `offset`; a failed seek or read, or the end of the
// source before the buffer is full, is "The file ends early.".
[[nodiscard]] VaultResult<Bytes> read_exact_at(ByteSource& file, std::uint64_t offset,
                                               std::size_t length);

struct RegionLocations {
    std::uint64_t block_table_offset = 0;
    std::uint32_t block_table_length = 0;
    std::uint64_t metadata_offset = 0;
};

// The first usable region table copy (192 KiB, else 256 KiB).
[[nodiscard]] VaultResult<RegionLocations> find_regions(ByteSource& file);

struct MetadataTable {
    std::uint64_t region_offset = 0;
    ByteSource* file = nullptr; // borrowed
    Bytes entries;              // entry count x 32 bytes, as read
};

struct VhdxTables {
    RegionLocations regions;
    MetadataTable metadata;
};

// The file's identifier checked, its region table and its metadata table.
[[nodiscard]] VaultResult<VhdxTables> read_vhdx_tables(ByteSource& file);

// `length` bytes of the item of the first entry with that GUID.
[[nodiscard]] VaultResult<Bytes> find_metadata_item(const MetadataTable& table, const Guid& item,
                                                    std::size_t length);

// An allocator whose vectors leave new elements uninitialised: the block table (up to 4 MiB) is
// read straight over its storage, and zeroing it first would cost more than the read itself.
template <typename T>
struct ForOverwrite : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = ForOverwrite<U>;
    };
    ForOverwrite() = default;
    template <typename U>
    ForOverwrite(const ForOverwrite<U>& /*other*/) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
};

using BlockTable = std::vector<std::uint64_t, ForOverwrite<std::uint64_t>>;

// `length` bytes at `offset`, read into the table's own storage: each whole group of 8 bytes
// is one little-endian entry; a shorter remainder is read and dropped.
[[nodiscard]] VaultResult<BlockTable> read_block_table(ByteSource& file, std::uint64_t offset,
                                                       std::size_t length);

struct VirtualDiskReader {
    BlockTable block_table;
    ByteSource* file = nullptr; // borrowed, never closed
    std::uint64_t block_size = 0;
    std::uint64_t chunk_ratio = 0;
    std::uint64_t virtual_size = 0;
    std::uint32_t sector_size = 0;
};

[[nodiscard]] VaultResult<VirtualDiskReader> read_vhdx_layout(ByteSource& file);

// Exactly `length` bytes of the virtual disk from `offset`: blocks that are not fully present
// read as zeros without touching the file.
[[nodiscard]] VaultResult<Bytes> read_virtual(const VirtualDiskReader& reader, std::uint64_t offset,
                                              std::size_t length);

} // namespace pellary
