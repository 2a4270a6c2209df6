/*
 * Builds each VHDX structure in a zero-filled Buffer, writing little-endian fields at fixed
 * offsets and, for the headers and region tables, a CRC-32C over the finished bytes.
 * write_empty_vhdx checks the sizes, creates the file so that nothing else can be at the path, and
 * passes it to write_image. write_image works out the block table length, draws three random
 * GUIDs, and writes the identifier, both header and region-table copies, and the metadata at their
 * offsets. It then sets the file's end past the block table. After a successful write the file is
 * flushed; on any failure it is closed and deleted.
 */
#include "platform/empty_vhdx.h"

#include "platform/files.h"
#include "platform/win_constants.h"

#include <array>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace pellary {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Where each structure goes. The headers and region tables sit at the offsets the format fixes;
// the log, metadata and block table follow at 1 MiB steps, as Windows lays them out.
constexpr std::uint64_t header_offsets[2] = {64 * KiB, 128 * KiB};
constexpr std::uint64_t region_table_offsets[2] = {192 * KiB, 256 * KiB};
constexpr std::uint64_t region_table_size = 64 * KiB;
constexpr std::uint64_t log_offset = 1 * MiB;
constexpr std::uint32_t log_length = 1 * MiB;
constexpr std::uint64_t metadata_offset = 2 * MiB;
constexpr std::uint32_t metadata_length = 1 * MiB;
constexpr std::uint64_t block_table_offset = 3 * MiB;

// The block size goes into the file parameters item and into the chunk ratio of the block table,
// so changing it changes the table's length as well as the metadata.
constexpr std::uint32_t block_size = 32 * MiB;
constexpr std::uint32_t physical_sector_size = 4096;

using Guid = std::array<std::byte, 16>;

// GUIDs as their 16 bytes on disk: the first three groups little-endian.
constexpr Guid guid_bytes(std::uint32_t a, std::uint16_t b, std::uint16_t c,
                          std::array<std::uint8_t, 8> d) {
    // Byte order example: a = 0x11223344 lands as 44 33 22 11 in bytes 0 to 3, while the eight
    // bytes of d are copied in the order given.
    Guid g{};
    for (int i = 0; i < 4; ++i) {
        g[i] = static_cast<std::byte>(a >> (8 * i));
    }
    for (int i = 0; i < 2; ++i) {
        g[4 + i] = static_cast<std::byte>(b >> (8 * i));
        g[6 + i] = static_cast<std::byte>(c >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        g[8 + i] = static_cast<std::byte>(d[i]);
    }
    return g;
}

constexpr Guid block_table_region =
    guid_bytes(0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08});
constexpr Guid metadata_region =
    guid_bytes(0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E});
constexpr Guid file_parameters_item =
    guid_bytes(0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B});
constexpr Guid virtual_disk_size_item =
    guid_bytes(0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8});
constexpr Guid page83_item =
    guid_bytes(0xBECA12AB, 0xB2E6, 0x4523, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46});
constexpr Guid logical_sector_item =
    guid_bytes(0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F});
constexpr Guid physical_sector_item =
    guid_bytes(0xCDA348C7, 0x445D, 0x4471, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56});

class Buffer {
public:
    // The buffer starts all zero, so every field that is never put stays zero on disk; callers
    // keep each offset plus length within the size given here.
    explicit Buffer(std::size_t size) : bytes_(size) {}
    void put(std::size_t at, std::span<const std::byte> bytes) {
        std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    }
    template <typename T>
    void put_le(std::size_t at, T value) {
        // Each byte is the value, widened to 64 bits, shifted right by eight times its index,
        // which gives little-endian order for any integer width up to eight bytes.
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes_[at + i] = static_cast<std::byte>(static_cast<std::uint64_t>(value) >> (8 * i));
        }
    }
    void put_text(std::size_t at, std::string_view text) {
        put(at, std::as_bytes(std::span(text.data(), text.size())));
    }
    [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

// CRC-32C (Castagnoli, reflected), the checksum of the VHDX headers and region tables.
std::uint32_t crc32c(std::span<const std::byte> bytes) {
    // Starts from all ones, takes the low bit first (the reflected form), and complements the
    // result at the end; callers run it while the checksum field is still zero and then store the
    // result in that field.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::byte b : bytes) {
        crc ^= static_cast<std::uint32_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

IoResult<Guid> random_guid() {
    Guid g{};
    try {
        // std::random_device may throw when it has no source, which the catch turns into an error;
        // the GUID is filled four bytes at a time from its 32-bit words.
        std::random_device random;
        for (std::size_t i = 0; i < g.size(); i += 4) {
            const std::uint32_t word = random();
            std::memcpy(g.data() + i, &word, 4);
        }
    } catch (const std::exception&) {
        // No source of randomness: the system could not do what was asked.
        return std::unexpected(IoError::from_code(win::error_io_device, "CreateVirtualDisk"));
    }
    // A version 4 GUID, as Windows makes them.
    g[7] = (g[7] & std::byte{0x0F}) | std::byte{0x40};
    // Byte 8 keeps its low six bits and takes the variant bits 10; the version nibble above goes
    // in the high half of byte 7 because the third group is stored little-endian.
    g[8] = (g[8] & std::byte{0x3F}) | std::byte{0x80};
    return g;
}

// Both header copies share the two write GUIDs and differ only in sequence (1 and 2); the checksum
// is written last so that it covers every other field.
Buffer header(std::uint64_t sequence, const Guid& file_write, const Guid& data_write) {
    Buffer h(4 * KiB);
    h.put_text(0, "head");
    h.put_le<std::uint64_t>(8, sequence);
    h.put(16, file_write);
    h.put(32, data_write);
    // The log GUID stays zero: there is nothing to replay.
    h.put_le<std::uint16_t>(64, 0); // log version
    h.put_le<std::uint16_t>(66, 1); // version
    h.put_le<std::uint32_t>(68, log_length);
    h.put_le<std::uint64_t>(72, log_offset);
    h.put_le<std::uint32_t>(4, crc32c(h.bytes())); // over the whole header, checksum zero
    return h;
}

// The length passed in is the block table's, already rounded to whole MiB, while the metadata
// region uses its fixed length; each entry takes 32 bytes, at offsets 16 and 48.
Buffer region_table(std::uint32_t block_table_length) {
    Buffer r(region_table_size);
    r.put_text(0, "regi");
    r.put_le<std::uint32_t>(8, 2); // entries
    const auto entry = [&](std::size_t at, const Guid& id, std::uint64_t offset,
                           std::uint32_t length) {
        r.put(at, id);
        r.put_le<std::uint64_t>(at + 16, offset);
        r.put_le<std::uint32_t>(at + 24, length);
        r.put_le<std::uint32_t>(at + 28, 1); // required
    };
    entry(16, block_table_region, block_table_offset, block_table_length);
    entry(48, metadata_region, metadata_offset, metadata_length);
    r.put_le<std::uint32_t>(4, crc32c(r.bytes()));
    return r;
}

// Entries sit 32 bytes apart from offset 32, and items start at 64 KiB in 4 KiB steps; with five
// items the last entry ends at 192 and the last item starts at 80 KiB, both inside the 1 MiB
// buffer.
Buffer metadata(std::uint64_t virtual_size, std::uint32_t logical_sector_size,
                const Guid& disk_id) {
    Buffer m(metadata_length);
    m.put_text(0, "metadata");
    m.put_le<std::uint16_t>(10, 5); // entries
    constexpr std::uint32_t is_virtual_disk = 0x2;
    constexpr std::uint32_t is_required = 0x4;
    // Each entry: item id, offset, length, flags; the items follow the 64 KiB table, 4 KiB apart.
    std::uint32_t item_offset = 64 * KiB;
    std::size_t entry_at = 32;
    const auto item = [&](const Guid& id, std::span<const std::byte> value, std::uint32_t flags) {
        m.put(entry_at, id);
        m.put_le<std::uint32_t>(entry_at + 16, item_offset);
        m.put_le<std::uint32_t>(entry_at + 20, static_cast<std::uint32_t>(value.size()));
        m.put_le<std::uint32_t>(entry_at + 24, flags);
        m.put(item_offset, value);
        entry_at += 32;
        item_offset += 4 * KiB;
    };
    // le returns an array sized to its argument's type, so le(virtual_size) gives 8 bytes and the
    // uint32 sector sizes give 4.
    const auto le = [](auto value) {
        std::array<std::byte, sizeof value> out{};
        for (std::size_t i = 0; i < sizeof value; ++i) {
            out[i] = static_cast<std::byte>(static_cast<std::uint64_t>(value) >> (8 * i));
        }
        return out;
    };
    // File parameters: the block size, then flags (blocks not kept allocated, no parent).
    std::array<std::byte, 8> parameters{};
    std::memcpy(parameters.data(), le(block_size).data(), 4);
    item(file_parameters_item, parameters, is_required);
    item(virtual_disk_size_item, le(virtual_size), is_virtual_disk | is_required);
    item(page83_item, disk_id, is_virtual_disk | is_required);
    item(logical_sector_item, le(logical_sector_size), is_virtual_disk | is_required);
    item(physical_sector_item, le(physical_sector_size), is_virtual_disk | is_required);
    return m;
}

// The block table of a dynamic disk: one entry per payload block and, after every chunk of
// them, one for its sector bitmap block. All zero: nothing is present.
std::uint64_t block_table_entries(std::uint64_t virtual_size, std::uint32_t logical_sector_size) {
    // Example: with 512-byte sectors the ratio is 2^23 × 512 / 2^25 = 128, and with 4096-byte
    // sectors it is 1024; a 1 GiB disk has 32 payload blocks.
    const std::uint64_t chunk_ratio = (std::uint64_t{1} << 23) * logical_sector_size / block_size;
    const std::uint64_t payload_blocks = (virtual_size + block_size - 1) / block_size;
    // Bitmap entries number (blocks − 1) / ratio, one after each full chunk that is followed by
    // another block; the guard keeps zero blocks from wrapping the subtraction. Example: 32 blocks
    // at ratio 128 give 32 entries, and 129 blocks give 130.
    return payload_blocks + (payload_blocks == 0 ? 0 : (payload_blocks - 1) / chunk_ratio);
}

// Seeks from the start and then writes the whole span, so each structure lands at its offset
// whatever position the previous write left.
IoResult<void> write_at(const File& file, std::uint64_t offset, std::span<const std::byte> bytes) {
    if (auto moved = set_file_pointer(file, static_cast<std::int64_t>(offset), SeekFrom::Begin);
        !moved) {
        return std::unexpected(moved.error());
    }
    return write_all(file, bytes);
}

IoResult<void> write_image(const File& file, std::uint64_t virtual_size,
                           std::uint32_t logical_sector_size) {
    // Eight bytes per entry, rounded up to whole MiB: the 1 GiB example's 256 bytes become a 1 MiB
    // table, so the file ends at 4 MiB.
    const std::uint64_t table_bytes = block_table_entries(virtual_size, logical_sector_size) * 8;
    const auto block_table_length = static_cast<std::uint32_t>((table_bytes + MiB - 1) / MiB * MiB);
    auto file_write = random_guid();
    auto data_write = random_guid();
    auto disk_id = random_guid();
    // Reports the first GUID that failed, in the order file_write, data_write, disk_id.
    if (!file_write || !data_write || !disk_id) {
        return std::unexpected(!file_write   ? file_write.error()
                               : !data_write ? data_write.error()
                                             : disk_id.error());
    }

    // The identifier fills the first 64 KiB: its signature, then the creator text as little-endian
    // UTF-16 units from offset 8, with the rest zero.
    Buffer identifier(64 * KiB);
    identifier.put_text(0, "vhdxfile");
    constexpr std::u16string_view creator = u"Pellary";
    for (std::size_t i = 0; i < creator.size(); ++i) {
        identifier.put_le<std::uint16_t>(8 + 2 * i, creator[i]);
    }
    // The region table is built once and written at both table offsets, because the two copies are
    // identical.
    const Buffer tables = region_table(block_table_length);
    if (auto written = write_at(file, 0, identifier.bytes()); !written) {
        return written;
    }
    // The sequence number also indexes the offset arrays: copy 1 goes to 64 KiB and 192 KiB, copy
    // 2 to 128 KiB and 256 KiB.
    for (std::uint64_t sequence : {1, 2}) {
        const Buffer copy = header(sequence, *file_write, *data_write);
        if (auto written = write_at(file, header_offsets[sequence - 1], copy.bytes()); !written) {
            return written;
        }
        if (auto written = write_at(file, region_table_offsets[sequence - 1], tables.bytes());
            !written) {
            return written;
        }
    }
    const Buffer items = metadata(virtual_size, logical_sector_size, *disk_id);
    if (auto written = write_at(file, metadata_offset, items.bytes()); !written) {
        return written;
    }
    // The log and the block table are all zeros: the file's end is set behind the table and the
    // host leaves the unwritten stretches as holes.
    return set_end_of_file(file, block_table_offset + block_table_length);
}

} // namespace

IoResult<void> write_empty_vhdx(const WinPath& path, std::uint64_t maximum_size,
                                std::uint32_t logical_sector_size) {
    // Example: with 512-byte sectors a size of 1,000,000 bytes is refused because it leaves a
    // remainder of 64, while 1,048,576 passes; a zero size is refused before the remainder is
    // taken.
    if ((logical_sector_size != 512 && logical_sector_size != 4096) || maximum_size == 0 ||
        maximum_size % logical_sector_size != 0) {
        return std::unexpected(
            IoError::from_code(win::error_invalid_parameter, "CreateVirtualDisk"));
    }
    // create_new fails when anything already stands at the path, and the lack of sharing keeps
    // other openers out while the image is written.
    auto file = create_file(path, win::generic_read | win::generic_write, win::file_share_none,
                            win::create_new, win::file_attribute_normal);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto written = write_image(*file, maximum_size, logical_sector_size);
    if (written) {
        // A flush failure counts like a write failure and also removes the file.
        written = flush_file_buffers(*file);
    }
    // The handle is closed first so the file is no longer held open without sharing when it is
    // deleted; the delete's result is dropped, and the write's error is what the caller gets.
    if (!written) {
        // No half-written image is left behind, as CreateVirtualDisk leaves none.
        file->reset();
        (void)delete_file(path);
    }
    return written;
}

} // namespace pellary
