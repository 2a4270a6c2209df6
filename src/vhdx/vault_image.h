// Deciding from a VHDX image, without attaching it, whether it is a usable vault.
//
// The virtual disk must carry a GPT with exactly one basic-data partition, and that partition a
// BitLocker volume or a plain FAT, NTFS, exFAT or ReFS volume. A BitLocker volume's protection is
// read from its metadata, which is stored in the clear: nothing is decrypted. Failures are
// VaultError NotAVault with a fixed reason (see also vhdx_reader.h); the source stays open.
#pragma once

#include "model/vault_error.h"
#include "vhdx/byte_source.h"
#include "vhdx/vhdx_reader.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellary {

enum class VolumeKind : std::uint8_t {
    Protected,   // BitLocker, no volume master key in the clear
    Suspended,   // BitLocker with a clear-key protector: it opens without a password
    Unencrypted, // a plain FAT, NTFS, exFAT or ReFS volume
};

namespace image_reasons {
inline constexpr std::string_view no_gpt = "It has no GPT partition table.";
inline constexpr std::string_view gpt_malformed = "Its partition table is malformed.";
inline constexpr std::string_view not_one_data_partition =
    "It does not have exactly one data partition.";
inline constexpr std::string_view not_bitlocker = "Its volume is not a BitLocker volume.";
inline constexpr std::string_view bitlocker_unreadable = "Its BitLocker metadata is unreadable.";
} // namespace image_reasons

inline constexpr Guid basic_data_partition = guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");

[[nodiscard]] VaultResult<VolumeKind> inspect_vault_image(ByteSource& file);

// The starting LBAs of the basic-data entries of a partition entry array, in table order.
[[nodiscard]] std::vector<std::uint64_t> collect_data_partitions(std::span<const std::byte> entries,
                                                                 std::uint32_t entry_size);

// The protection types of the volume's master keys, in metadata order. `start` is the
// partition's byte offset, `first_block` the first FVE metadata block's offset within it.
[[nodiscard]] VaultResult<std::vector<std::uint16_t>>
read_bitlocker_protectors(const VirtualDiskReader& reader, std::uint64_t start,
                          std::uint64_t first_block);

} // namespace pellary
