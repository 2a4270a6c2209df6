// The image kit: writes disk images as Windows would leave them, for tests, the PowerShell
// simulator and the linux stand-in of CreateVirtualDisk.
//
// Images are built in memory as sparse byte images (unwritten bytes read as zero) and saved to a
// file in one go; a 100 GiB dynamic VHDX takes a few MiB. The kit writes:
//   - a dynamic or fixed VHDX of any virtual size, block size and sector size, around the bytes
//     of a virtual disk: file identifier, both headers, both region tables, metadata, block
//     allocation table and payload blocks, with their CRC-32C checksums;
//   - a GPT (protective MBR, both headers and entry arrays, CRC-32) with any entries;
//   - boot sectors of plain FAT32, NTFS, exFAT and ReFS volumes;
//   - a BitLocker volume: its boot sector, three FVE metadata blocks and its key protectors.
// It shares no code with the program's own reader, so the two cannot share a mistake. GUIDs are
// kept as their 16 stored bytes. Nothing of a volume is ever encrypted: key material is filler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellary::imagekit {

using Bytes = std::vector<std::byte>;
// A GUID as its 16 bytes on disk (first three groups little-endian).
using Guid = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;
inline constexpr std::uint64_t GiB = 1024 * MiB;

// Bytes of a given size, kept in 4 KiB pages; what was never written reads as zero.
class SparseImage {
public:
    static constexpr std::size_t page_size = 4096;

    explicit SparseImage(std::uint64_t size = 0) : size_(size) {}

    [[nodiscard]] std::uint64_t size() const { return size_; }
    void resize(std::uint64_t size);
    // Writes past the end grow the image.
    void write(std::uint64_t offset, std::span<const std::byte> bytes);
    // Reads past the end read as zero.
    void read(std::uint64_t offset, std::span<std::byte> out) const;
    [[nodiscard]] Bytes read(std::uint64_t offset, std::size_t length) const;
    // True when any byte of [offset, offset + length) was written.
    [[nodiscard]] bool touched(std::uint64_t offset, std::uint64_t length) const;
    [[nodiscard]] const std::map<std::uint64_t, std::array<std::byte, page_size>>& pages() const {
        return pages_;
    }

    void put_u8(std::uint64_t offset, std::uint8_t value);
    void put_u16(std::uint64_t offset, std::uint16_t value);
    void put_u32(std::uint64_t offset, std::uint32_t value);
    void put_u64(std::uint64_t offset, std::uint64_t value);
    void put_text(std::uint64_t offset, std::string_view text); // bytes as they are
    void put_guid(std::uint64_t offset, const Guid& guid);

    // Writes the image to a file of exactly its size, replacing its content; the unwritten
    // stretches are left as holes where the file system allows. False on any failure.
    [[nodiscard]] bool save(const std::filesystem::path& path) const;

private:
    std::uint64_t size_ = 0;
    std::map<std::uint64_t, std::array<std::byte, page_size>> pages_;
};

// Little-endian fields of a byte buffer.
void put_u16(std::span<std::byte> bytes, std::size_t at, std::uint16_t value);
void put_u32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value);
void put_u64(std::span<std::byte> bytes, std::size_t at, std::uint64_t value);
void put_text(std::span<std::byte> bytes, std::size_t at, std::string_view text);

[[nodiscard]] std::uint32_t crc32c(std::span<const std::byte> bytes); // VHDX checksums
[[nodiscard]] std::uint32_t crc32(std::span<const std::byte> bytes);  // GPT checksums

// ---- VHDX ------------------------------------------------------------------------------------

enum class Allocation { Dynamic, Fixed };
enum class Parent { None, Differencing };

struct VhdxOptions {
    std::uint64_t virtual_size = 100 * GiB;
    std::uint32_t block_size = 32 * MiB; // what CreateVirtualDisk picks for a dynamic VHDX
    std::uint32_t logical_sector_size = 512;
    std::uint32_t physical_sector_size = 4096;
    Allocation allocation = Allocation::Dynamic;
    Parent parent = Parent::None; // Differencing sets the has-parent flag, nothing more
    // The disk's own GUID (page 83 data); a fresh one per image when unset, as CreateVirtualDisk
    // gives, so that no two images pass for the same disk.
    std::optional<Guid> disk_id = std::nullopt;
};

// Where the writer put things, as file offsets, so that tests can damage them on purpose.
struct VhdxLayout {
    static constexpr std::uint64_t header_offsets[2] = {64 * KiB, 128 * KiB};
    static constexpr std::uint64_t region_table_offsets[2] = {192 * KiB, 256 * KiB};
    std::uint64_t log_offset = 0;
    std::uint64_t metadata_offset = 0;
    std::uint64_t block_table_offset = 0;
    std::uint32_t block_table_length = 0;
    std::uint64_t chunk_ratio = 0;
    std::uint64_t payload_blocks = 0;
    std::uint64_t block_table_entries = 0;
    // File offsets of the metadata items.
    std::uint64_t file_parameters_item = 0;
    std::uint64_t virtual_disk_size_item = 0;
    std::uint64_t logical_sector_size_item = 0;

    // The BAT index of payload block `block`: one sector-bitmap entry follows every chunk.
    [[nodiscard]] std::uint64_t block_table_index(std::uint64_t block) const {
        return block + block / chunk_ratio;
    }
};

struct Vhdx {
    SparseImage file;
    VhdxLayout layout;
};

// A VHDX whose virtual disk holds `disk`. Dynamic: a payload block for each block of `disk`
// that holds written bytes, appended in ascending order behind the BAT; the rest not present.
// Fixed: every payload block, in order.
[[nodiscard]] Vhdx make_vhdx(const VhdxOptions& options, const SparseImage& disk = SparseImage());

namespace guids {
inline constexpr Guid block_table_region = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                            0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
inline constexpr Guid metadata_region = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                         0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
inline constexpr Guid file_parameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                         0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
inline constexpr Guid virtual_disk_size = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                           0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
inline constexpr Guid page83_data = {0xAB, 0x12, 0xCA, 0xBE, 0xE6, 0xB2, 0x23, 0x45,
                                     0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46};
inline constexpr Guid logical_sector_size = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                             0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
inline constexpr Guid physical_sector_size = {0xC7, 0x48, 0xA3, 0xCD, 0x5D, 0x44, 0x71, 0x44,
                                              0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56};
inline constexpr Guid basic_data_partition = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
inline constexpr Guid microsoft_reserved_partition = {
    0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
} // namespace guids

// ---- GPT -------------------------------------------------------------------------------------

struct GptPartition {
    Guid type = guids::basic_data_partition;
    Guid unique{};
    std::uint64_t first_lba = 0;
    std::uint64_t last_lba = 0;
    std::uint64_t attributes = 0;
    std::u16string name{};
};

struct GptOptions {
    std::uint32_t sector_size = 512;
    Guid disk_guid{};
    std::uint64_t entry_lba = 2;
    std::uint32_t entry_count = 128;
    std::uint32_t entry_size = 128;
    std::vector<GptPartition> partitions{}; // in table order, the rest of the entries empty
};

// Writes the protective MBR, both GPT headers and both entry arrays over the disk's size.
void write_gpt(SparseImage& disk, const GptOptions& options);

// The GPT data layout of Initialize-Disk and New-Partition -UseMaximumSize: a 16 MiB Microsoft
// reserved partition behind the entry array, then one basic-data partition from the next MiB
// to the last whole MiB of the usable space. Answers the data partition's extent.
struct PartitionExtent {
    std::uint64_t first_lba = 0;
    std::uint64_t last_lba = 0;
};
PartitionExtent write_windows_gpt(SparseImage& disk, std::uint32_t sector_size);

// ---- Volumes ---------------------------------------------------------------------------------

enum class PlainVolume { Fat32, Ntfs, ExFat, ReFs };

// The first sector (512 bytes) of a freshly formatted plain volume of `sectors` sectors.
[[nodiscard]] Bytes plain_boot_sector(PlainVolume kind, std::uint32_t sector_size,
                                      std::uint64_t sectors);

namespace protection {
inline constexpr std::uint16_t clear_key = 0x0000; // protection suspended
inline constexpr std::uint16_t tpm = 0x0100;
inline constexpr std::uint16_t recovery_password = 0x0800;
inline constexpr std::uint16_t password = 0x2000;
} // namespace protection

struct BitLockerOptions {
    std::uint32_t sector_size = 512;
    std::uint64_t volume_size = 0; // bytes
    // Offsets of the three FVE metadata blocks from the volume's start; 0 picks them as
    // Windows spreads them (a third of the way apart, 64 KiB aligned).
    std::array<std::uint64_t, 3> block_offsets{};
    std::vector<std::uint16_t> protectors = {protection::password};
    Guid volume_guid{};
};

// The FVE metadata block (block header, metadata header and entries) of such a volume.
[[nodiscard]] Bytes bitlocker_metadata_block(const BitLockerOptions& options);

// Writes the BitLocker boot sector at `start` and the three metadata blocks behind it.
void write_bitlocker_volume(SparseImage& disk, std::uint64_t start,
                            const BitLockerOptions& options);

// ---- Whole vaults ----------------------------------------------------------------------------

enum class VaultVolume { Protected, Suspended, Ntfs };

struct VaultImageOptions {
    VhdxOptions vhdx;
    VaultVolume volume = VaultVolume::Protected;
};

// The virtual disk of a vault as Pellary formats it: the Windows GPT layout and, in the data
// partition, BitLocker with one password protector (plus a clear key when suspended) or plain
// NTFS.
[[nodiscard]] SparseImage make_vault_disk(std::uint64_t virtual_size, std::uint32_t sector_size,
                                          VaultVolume volume);
[[nodiscard]] Vhdx make_vault_image(const VaultImageOptions& options = {});

} // namespace pellary::imagekit
