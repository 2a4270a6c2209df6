/*
 * Checks read_vhdx_layout, read_block_table and read_virtual against VHDX images, one built byte
 * by byte here and others made by the kit's make_vhdx and then damaged in place. Each case damages
 * the image first, then wraps its bytes in an ImageSource, reads the layout, and reads virtual
 * ranges through the resulting reader. Kit images hold 8-byte marks whose value is a base plus
 * their own virtual offset, so one read shows both where it landed and that the block table mapped
 * it. ImageSource also counts reads, which lets tests check that absent blocks cost no file access
 * and each present block costs one.
 */
#include "imagekit.h"
#include "support/test_support.h"
#include "vhdx/image_source.h"
#include "vhdx/vhdx_reader.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellary {
namespace {

using imagekit::MiB;
using imagekit::Vhdx;
using testing::ImageSource;

// ---- One small image, laid out byte by byte ----------------------------------------------

void put(Bytes& file, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        file[at++] = std::byte{b};
    }
}
// Little-endian: byte i holds bits 8i to 8i+7, so 0x100006 is stored as 06 00 10 00 00 00 00 00.
void put64(Bytes& file, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        file[at + i] = std::byte{static_cast<std::uint8_t>(value >> (8 * i))};
    }
}

// Because 13 is odd, 256 consecutive i give all 256 byte values, and the seed makes block 0's
// bytes differ from block 3's at the same position, so a block read from the wrong place is
// noticed.
std::byte pattern(std::size_t i, std::uint8_t seed) {
    return std::byte{static_cast<std::uint8_t>(i * 13 + seed)};
}

// 4 MiB virtual disk, 1 MiB blocks, 512-byte sectors: block 0 present at 1 MiB, block 1 zero,
// block 2 not present (its offset bits point far past the end), block 3 present at 2 MiB.
Bytes hand_made_image() {
    // Headers and tables fill the first MiB, block 0's payload sits at 1 MiB and block 3's at 2
    // MiB.
    Bytes file(3 * MiB);
    put(file, 0, {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'});
    // Region table header: signature, four zero bytes, then the entry count 2 in bytes 8 to 11.
    put(file, 0x30000, {'r', 'e', 'g', 'i', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
    // Each 32-byte region entry is a 16-byte GUID, a 64-bit file offset, a 32-bit length and a
    // 32-bit required flag; the commented rows give those last fields.
    put(file, 0x30010, {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,   // BAT
                        0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08,   //
                        0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,   // at 0x50000
                        0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}); // 32 bytes
    put(file, 0x30030, {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,   // metadata
                        0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E,   //
                        0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,   // at 0x60000
                        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}); // 64 KiB
    // Metadata table header: signature, two zero bytes, then the 16-bit entry count 3 at offset
    // 10.
    put(file, 0x60000, {'m', 'e', 't', 'a', 'd', 'a', 't', 'a', 0, 0, 3, 0});
    // Entries begin 32 bytes in; each item offset is counted from the table start, so the items
    // sit at 0x60100, 0x60108 and 0x60110.
    put(file, 0x60020, {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,   // file parameters
                        0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B,   //
                        0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}); // at +0x100
    put(file, 0x60040, {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,   // virtual disk size
                        0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8,   //
                        0x08, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}); // at +0x108
    put(file, 0x60060, {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,   // logical sector size
                        0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F,   //
                        0x10, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}); // at +0x110
    // File parameters item: a 32-bit block size, then 32 bits of flags.
    put(file, 0x60100, {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}); // 1 MiB, no flags
    put(file, 0x60108, {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}); // 4 MiB
    put(file, 0x60110, {0x00, 0x02, 0x00, 0x00});                         // 512
    // A BAT entry keeps its state in the low three bits and its file offset from bit 20 up:
    // 0x100006 is state 6 at 0x100000, which is 1 MiB, and 0x200006 is state 6 at 2 MiB.
    put64(file, 0x50000, 0x0000'0000'0010'0006);                          // block 0
    // State 2 must read as zeros even though offset bits are set.
    put64(file, 0x50008, 0x0000'0000'7FF0'0002);                          // block 1: zero
    put64(file, 0x50010, 0x0000'00FF'FFF0'0000);                          // block 2: absent
    put64(file, 0x50018, 0x0000'0000'0020'0006);                          // block 3
    // Seed 1 for block 0 and seed 2 for block 3 match the expected buffer at 0 and 3 MiB.
    for (std::size_t i = 0; i < MiB; ++i) {
        file[1 * MiB + i] = pattern(i, 1);
        file[2 * MiB + i] = pattern(i, 2);
    }
    return file;
}

TEST(VhdxReader, ReadsAnImageLaidOutByHand) {
    imagekit::SparseImage file; // only as a container of the bytes
    file.write(0, hand_made_image());
    ImageSource source(file);
    auto reader = read_vhdx_layout(source);
    ASSERT_OK(reader);
    EXPECT_EQ(reader->block_size, 1 * MiB);
    // 2^23 × 512 / 2^20 = 4096; with only four blocks no sector bitmap entry is reached.
    EXPECT_EQ(reader->chunk_ratio, 4096u);
    EXPECT_EQ(reader->virtual_size, 4 * MiB);
    EXPECT_EQ(reader->sector_size, 512u);
    // The table keeps the entries as stored, state bits and all.
    EXPECT_EQ(reader->block_table, (BlockTable{0x100006, 0x7FF00002, 0xFFFFF00000, 0x200006}));

    // Virtual blocks 1 and 2 stay zero: one in the zero state, one not present.
    Bytes expected(4 * MiB);
    for (std::size_t i = 0; i < MiB; ++i) {
        expected[i] = pattern(i, 1);
        expected[3 * MiB + i] = pattern(i, 2);
    }
    auto whole = read_virtual(*reader, 0, 4 * MiB);
    ASSERT_OK(whole);
    EXPECT_TRUE(*whole == expected);

    struct Range {
        std::uint64_t offset;
        std::size_t length;
    };
    // Ranges crossing block 0 into 1 and block 2 into 3, the very last byte, and two empty reads
    // that must succeed with no bytes, one of them exactly at the end.
    for (Range range : {Range{MiB - 4, 8}, Range{3 * MiB - 2, 4}, Range{4 * MiB - 1, 1},
                        Range{4 * MiB, 0}, Range{12345, 0}}) {
        SCOPED_TRACE(range.offset);
        auto bytes = read_virtual(*reader, range.offset, range.length);
        ASSERT_OK(bytes);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(range.offset)));
        EXPECT_EQ(bytes->size(), range.length);
    }
    // One byte past the end fails with no partial result; an offset of 2^64 - 1, whose end wraps
    // to 1, fails the same way.
    EXPECT_EQ(read_virtual(*reader, 4 * MiB - 1, 2).error().text(),
              "Its partition table points outside the disk.");
    EXPECT_EQ(read_virtual(*reader, ~std::uint64_t{0}, 2).error().text(),
              "Its partition table points outside the disk.");
}

// ---- The reader against images of the kit, damaged row by row --------------------------------

constexpr std::uint64_t table_one = imagekit::VhdxLayout::region_table_offsets[0];
// The second copy is read only when the first is unusable, as the layout rows show.
constexpr std::uint64_t table_two = imagekit::VhdxLayout::region_table_offsets[1];

// Each mark's value is a base plus its own offset, so reading 8 bytes anywhere names the offset
// they came from.
imagekit::SparseImage marked_disk(std::uint64_t size, std::initializer_list<std::uint64_t> marks) {
    imagekit::SparseImage disk(size);
    for (std::uint64_t at : marks) {
        disk.put_u64(at, 0xC0FFEE00 + at);
    }
    return disk;
}

// Marks at 0 and at 5 MiB + 7, inside block 5 with 1 MiB blocks, so the second mark is reached
// only through a present BAT entry.
Vhdx small_vhdx(std::uint32_t block_size = MiB, std::uint32_t sector_size = 512) {
    return imagekit::make_vhdx(
        {.virtual_size = 64 * MiB, .block_size = block_size, .logical_sector_size = sector_size},
        marked_disk(64 * MiB, {0, 5 * MiB + 7}));
}

// The metadata entry number `index` of the kit's table (0 file parameters, 1 virtual disk size,
// 2 Page 83, 3 logical sector size, 4 physical sector size).
std::uint64_t metadata_entry(const Vhdx& vhdx, std::uint64_t index) {
    // The table's 32-byte header precedes the entries: index 2042 lands 32 + 2042 × 32 = 65 376
    // bytes in.
    return vhdx.layout.metadata_offset + 32 + index * 32;
}

std::uint64_t mark_at(const VirtualDiskReader& reader, std::uint64_t offset) {
    auto bytes = read_virtual(reader, offset, 8);
    EXPECT_OK(bytes);
    // EXPECT_OK records a failed read; returning 0 then makes the caller's comparison fail instead
    // of touching an error value.
    return bytes ? load_u64(*bytes, 0) : 0;
}

// Gives region table copy two a metadata region of its own whose virtual disk size is 32 MiB.
void second_copy_differs(Vhdx& vhdx) {
    // The copied metadata region is appended at the old end of the file.
    const std::uint64_t copy = vhdx.file.size();
    vhdx.file.write(copy, vhdx.file.read(vhdx.layout.metadata_offset, MiB));
    // The item's offset within the region is kept, so this patches the copy's own virtual disk
    // size.
    vhdx.file.put_u64(copy + (vhdx.layout.virtual_disk_size_item - vhdx.layout.metadata_offset),
                      32 * MiB);
    // Table two's second entry is the metadata one, and its file offset field sits 16 bytes in;
    // table one still points at the original with 64 MiB.
    vhdx.file.put_u64(table_two + 48 + 16, copy);
}

// One damage to a fresh kit image and its outcome: an error text, or success with the given
// virtual size.
struct LayoutRow {
    const char* name;
    std::function<void(Vhdx&)> damage;
    std::optional<std::string> reason; // std::nullopt: read, with this virtual size
    std::uint64_t virtual_size = 64 * MiB;
};

// Rows named with a second fault, such as a bad block size, show which check runs first.
const LayoutRow layout_rows[] = {
    {"intact", [](Vhdx&) {}, std::nullopt},
    {"shorter than 8 bytes", [](Vhdx& v) { v.file.resize(7); }, "The file ends early."},
    {"not vhdxfile", [](Vhdx& v) { v.file.put_text(0, "vhdxfilf"); },
     "It is not a VHDX disk image."},
    {"ends before the first table", [](Vhdx& v) { v.file.resize(196'623); },
     "Its VHDX region table is unreadable."},
    {"both tables damaged",
     [](Vhdx& v) {
         // Table one gets a wrong signature and table two too many entries, so neither copy is
         // usable.
         v.file.put_text(table_one, "regx");
         v.file.put_u32(table_two + 8, 2048);
     },
     "Its VHDX region table is unreadable."},
    {"second copy only read when the first is unusable", second_copy_differs, std::nullopt},
    {"first copy: wrong signature",
     [](Vhdx& v) {
         second_copy_differs(v);
         // Upper case differs: the signature must match exactly, and the 32 MiB result shows table
         // two was used.
         v.file.put_text(table_one, "REGI");
     },
     std::nullopt, 32 * MiB},
    {"first copy: 2048 entries",
     [](Vhdx& v) {
         second_copy_differs(v);
         // 2048 is one past 2047, the largest count a later row shows to be accepted.
         v.file.put_u32(table_one + 8, 2048);
     },
     std::nullopt, 32 * MiB},
    {"first copy: no BAT entry",
     [](Vhdx& v) {
         second_copy_differs(v);
         // Alters the first byte of the BAT entry's GUID, so no entry is taken as the BAT.
         v.file.put_u8(table_one + 16, 0x67);
     },
     std::nullopt, 32 * MiB},
    {"first copy: no metadata entry",
     [](Vhdx& v) {
         second_copy_differs(v);
         // Alters the last byte of the second entry's GUID, the metadata one.
         v.file.put_u8(table_one + 48 + 15, 0x6F);
     },
     std::nullopt, 32 * MiB},
    {"first copy: the two entries not counted",
     [](Vhdx& v) {
         second_copy_differs(v);
         // With a count of 1 the metadata entry in the second slot is never looked at.
         v.file.put_u32(table_one + 8, 1);
     },
     std::nullopt, 32 * MiB},
    {"2047 region entries, the two that count last",
     [](Vhdx& v) {
         // The two real entries move to slots 2045 and 2046, the last of 2047, and the first two
         // are zeroed; 16 + 2047 × 32 = 65 520 bytes, under 64 KiB.
         const Bytes entries = v.file.read(table_one + 16, 64);
         v.file.write(table_one + 16, Bytes(64));
         v.file.write(table_one + 16 + 2045 * 32, entries);
         v.file.put_u32(table_one + 8, 2047);
     },
     std::nullopt},
    {"the first of two metadata region entries counts",
     [](Vhdx& v) {
         // Slot 2 (16 + 2 × 32 = 80) gets a metadata entry pointing at 5 MiB; the 64 MiB result
         // shows the first match is used.
         v.file.write(table_one + 80, v.file.read(table_one + 48, 32));
         v.file.put_u64(table_one + 80 + 16, 5 * MiB);
         v.file.put_u32(table_one + 8, 3);
     },
     std::nullopt},
    {"metadata signature", [](Vhdx& v) { v.file.put_text(v.layout.metadata_offset, "Metadata"); },
     "Its VHDX metadata is unreadable."},
    {"metadata beyond the end",
     [](Vhdx& v) {
         // Both copies point the metadata region at the file's end, so falling back cannot help.
         v.file.put_u64(table_one + 64, v.file.size());
         v.file.put_u64(table_two + 64, v.file.size());
     },
     "The file ends early."},
    {"2048 metadata entries", [](Vhdx& v) { v.file.put_u16(v.layout.metadata_offset + 10, 2048); },
     "Its VHDX metadata is malformed."},
    {"2047 metadata entries, the real ones last",
     [](Vhdx& v) {
         // The five real entries move to indices 2042 to 2046, the last of 2047.
         const Bytes entries = v.file.read(metadata_entry(v, 0), 5 * 32);
         v.file.write(metadata_entry(v, 0), Bytes(5 * 32));
         v.file.write(metadata_entry(v, 2042), entries);
         v.file.put_u16(v.layout.metadata_offset + 10, 2047);
     },
     std::nullopt},
    {"the first of two virtual disk size entries counts",
     [](Vhdx& v) {
         // Entry 5 repeats the virtual disk size entry but points at item offset 0, the table's
         // own header; success at 64 MiB shows entry 1 is the one used.
         v.file.write(metadata_entry(v, 5), v.file.read(metadata_entry(v, 1), 32));
         v.file.put_u32(metadata_entry(v, 5) + 16, 0); // points at the table itself
         v.file.put_u16(v.layout.metadata_offset + 10, 6);
     },
     std::nullopt},
    {"no file parameters", [](Vhdx& v) { v.file.put_u8(metadata_entry(v, 0), 0); },
     "Its VHDX metadata is incomplete."},
    {"no virtual disk size", [](Vhdx& v) { v.file.put_u8(metadata_entry(v, 1), 0); },
     "Its VHDX metadata is incomplete."},
    {"no logical sector size, and a bad block size",
     [](Vhdx& v) {
         // Both faults present: missing metadata is reported before the block size is checked.
         v.file.put_u8(metadata_entry(v, 3), 0);
         v.file.put_u32(v.layout.file_parameters_item, 3 * MiB);
     },
     "Its VHDX metadata is incomplete."},
    {"item beyond the end", [](Vhdx& v) { v.file.put_u32(metadata_entry(v, 3) + 16, 0xFFFFFFF0); },
     "The file ends early."},
    {"has a parent, and a bad block size",
     [](Vhdx& v) {
         // Flag bit 1 marks a parent, reported ahead of the zero block size set next.
         v.file.put_u32(v.layout.file_parameters_item + 4, 0x2);
         v.file.put_u32(v.layout.file_parameters_item, 0);
     },
     "It is a differencing disk."},
    {"leave-blocks-allocated is no parent",
     [](Vhdx& v) { v.file.put_u32(v.layout.file_parameters_item + 4, 0x1); }, std::nullopt},
    {"block size 0", [](Vhdx& v) { v.file.put_u32(v.layout.file_parameters_item, 0); },
     "Its VHDX block size is invalid."},
    {"block size 512 KiB", [](Vhdx& v) { v.file.put_u32(v.layout.file_parameters_item, 524288); },
     "Its VHDX block size is invalid."},
    {"block size 3 MiB", [](Vhdx& v) { v.file.put_u32(v.layout.file_parameters_item, 3 * MiB); },
     "Its VHDX block size is invalid."},
    {"block size 512 MiB",
     [](Vhdx& v) { v.file.put_u32(v.layout.file_parameters_item, 512 * MiB); },
     "Its VHDX block size is invalid."},
    {"sector size 0, and a bad block size",
     [](Vhdx& v) {
         // A bad block size is reported before a bad sector size.
         v.file.put_u32(v.layout.logical_sector_size_item, 0);
         v.file.put_u32(v.layout.file_parameters_item, 3 * MiB);
     },
     "Its VHDX block size is invalid."},
    {"sector size 0", [](Vhdx& v) { v.file.put_u32(v.layout.logical_sector_size_item, 0); },
     "Its VHDX sector size is invalid."},
    {"sector size 1024", [](Vhdx& v) { v.file.put_u32(v.layout.logical_sector_size_item, 1024); },
     "Its VHDX sector size is invalid."},
    {"BAT beyond the end",
     [](Vhdx& v) {
         // The BAT entry's file offset field at +16 is set to 8 bytes before the end, so the table
         // runs off the file in both copies.
         v.file.put_u64(table_one + 16 + 16, v.file.size() - 8);
         v.file.put_u64(table_two + 16 + 16, v.file.size() - 8);
     },
     "The file ends early."},
};

// Every failure is expected to be of kind NotAVault with the row's exact text.
TEST(VhdxReader, ReadsTheLayoutOrGivesTheFirstReason) {
    for (const LayoutRow& row : layout_rows) {
        SCOPED_TRACE(row.name);
        // A fresh image per row, so no damage carries over.
        Vhdx vhdx = small_vhdx();
        row.damage(vhdx);
        ImageSource source(vhdx.file);
        auto reader = read_vhdx_layout(source);
        if (row.reason) {
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().kind(), VaultError::Kind::NotAVault);
            EXPECT_EQ(reader.error().text(), *row.reason);
            continue;
        }
        ASSERT_OK(reader);
        EXPECT_EQ(reader->virtual_size, row.virtual_size);
        EXPECT_EQ(reader->block_size, MiB);
        // Reading block 5's mark shows the BAT, not only the header, was taken from a usable copy.
        EXPECT_EQ(mark_at(*reader, 5 * MiB + 7), 0xC0FFEE00 + 5 * MiB + 7);
    }
}

// Accepted sizes run from 1 MiB to 256 MiB blocks with 512 or 4096 byte sectors; chunk_ratio is
// 2^23 × sector / block, e.g. 2^23 × 4096 / 2^20 = 32768 and 2^23 × 512 / 2^28 = 16.
TEST(VhdxReader, AcceptsTheBlockAndSectorSizesAtTheirLimits) {
    struct Row {
        std::uint32_t block_size;
        std::uint32_t sector_size;
        std::uint64_t chunk_ratio;
    };
    for (Row row : {Row{MiB, 512, 4096}, Row{MiB, 4096, 32768}, Row{256 * MiB, 512, 16},
                    Row{256 * MiB, 4096, 128}, Row{32 * MiB, 512, 128}}) {
        SCOPED_TRACE(std::to_string(row.block_size) + "/" + std::to_string(row.sector_size));
        Vhdx vhdx = small_vhdx(row.block_size, row.sector_size);
        ImageSource source(vhdx.file);
        auto reader = read_vhdx_layout(source);
        ASSERT_OK(reader);
        EXPECT_EQ(reader->block_size, row.block_size);
        EXPECT_EQ(reader->sector_size, row.sector_size);
        EXPECT_EQ(reader->chunk_ratio, row.chunk_ratio);
    }
}

// ---- Virtual reads ------------------------------------------------------------------------

TEST(VhdxReader, SkipsTheSectorBitmapEntriesOfEveryChunk) {
    struct Row {
        std::uint32_t block_size;
        std::uint32_t sector_size;
        std::uint64_t last_of_chunk; // payload block; the next one skips a bitmap entry
    };
    // last_of_chunk is chunk_ratio - 1: with 1 MiB/512 payload block 4095 is BAT entry 4095, entry
    // 4096 is the bitmap, and block 4096 is entry 4097.
    for (Row row : {Row{MiB, 512, 4095}, Row{MiB, 4096, 32767}, Row{256 * MiB, 512, 15}}) {
        SCOPED_TRACE(std::to_string(row.block_size) + "/" + std::to_string(row.sector_size));
        const std::uint64_t first = row.last_of_chunk * row.block_size;
        const std::uint64_t second = first + row.block_size;
        // The disk ends right after the two marked blocks, e.g. 4097 MiB for 1 MiB/512.
        const std::uint64_t size = second + row.block_size;
        Vhdx vhdx = imagekit::make_vhdx({.virtual_size = size,
                                         .block_size = row.block_size,
                                         .logical_sector_size = row.sector_size},
                                        marked_disk(size, {first, second}));
        // The BAT as stored: the two payload entries with the bitmap entry between them.
        const Bytes entries =
            vhdx.file.read(vhdx.layout.block_table_offset + row.last_of_chunk * 8, 24);
        // Low three bits 6 mean present; the bitmap entry between them is stored as 0.
        EXPECT_EQ(load_u64(entries, 0) & 7, 6u);
        EXPECT_EQ(load_u64(entries, 8), 0u);
        EXPECT_EQ(load_u64(entries, 16) & 7, 6u);

        ImageSource source(vhdx.file);
        auto reader = read_vhdx_layout(source);
        ASSERT_OK(reader);
        EXPECT_EQ(mark_at(*reader, first), 0xC0FFEE00 + first);
        EXPECT_EQ(mark_at(*reader, second), 0xC0FFEE00 + second);
    }
}

TEST(VhdxReader, ReadsZerosForBlocksNotPresentWithoutTouchingTheFile) {
    // Each state below 6 must read as zeros whatever its offset bits say.
    for (std::uint64_t state : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(state);
        Vhdx vhdx = small_vhdx();
        // Block 5 holds a mark; its entry now points far past the end of the file.
        vhdx.file.put_u64(vhdx.layout.block_table_offset + 5 * 8, 0xFFFF'FFFF'FFF0'0000 | state);
        ImageSource source(vhdx.file);
        auto reader = read_vhdx_layout(source);
        ASSERT_OK(reader);
        // Counted after the layout is read, so only the virtual read's own file accesses show.
        const std::uint64_t reads = source.reads();
        auto bytes = read_virtual(*reader, 5 * MiB - 16, 32); // crosses into block 5
        ASSERT_OK(bytes);
        // Unchanged means neither block touched the file.
        EXPECT_EQ(source.reads(), reads); // block 4 is not present either
        EXPECT_TRUE(*bytes == Bytes(32));
    }
}

TEST(VhdxReader, ServesARangeAcrossBlocksWithOneReadEach) {
    Vhdx vhdx = imagekit::make_vhdx({.virtual_size = 8 * MiB, .block_size = MiB},
                                    marked_disk(8 * MiB, {MiB - 8, MiB, 2 * MiB}));
    ImageSource source(vhdx.file);
    auto reader = read_vhdx_layout(source);
    ASSERT_OK(reader);
    const std::uint64_t reads = source.reads();
    auto bytes = read_virtual(*reader, MiB - 8, MiB + 16);
    ASSERT_OK(bytes);
    // Block 0 gives 8 bytes, block 1 a full MiB and block 2 the last 8; one read per block makes
    // 3.
    EXPECT_EQ(source.reads() - reads, 3u);
    EXPECT_EQ(load_u64(*bytes, 0), 0xC0FFEE00 + MiB - 8);
    EXPECT_EQ(load_u64(*bytes, 8), 0xC0FFEE00 + MiB);
    EXPECT_EQ(load_u64(*bytes, MiB + 8), 0xC0FFEE00 + 2 * MiB);
}

TEST(VhdxReader, GivesTheReasonOfEachFailedVirtualRead) {
    struct Row {
        const char* name;
        std::function<void(Vhdx&)> damage;
        std::uint64_t offset;
        std::size_t length;
        const char* reason;
    };
    // The lambdas rely on every small_vhdx placing the BAT at this same offset.
    const std::uint64_t bat = small_vhdx().layout.block_table_offset;
    const Row rows[] = {
        {"partially present", [&](Vhdx& v) { v.file.put_u64(bat + 5 * 8, 0x500007); }, 5 * MiB, 1,
         "It is a differencing disk."},
        {"present past the end",
         [&](Vhdx& v) { v.file.put_u64(bat + 5 * 8, 0x7FF0'0000'0000 | 6); }, 5 * MiB, 1,
         "The file ends early."},
        {"present beyond 2^63", [&](Vhdx& v) { v.file.put_u64(bat + 5 * 8, ~0xFFFFFull | 6); },
         5 * MiB, 1, "The file ends early."},
        {"BAT of 3.6 entries",
         [](Vhdx& v) {
             // A BAT length of 29 bytes keeps three whole entries (24 bytes), so block 3 at 3 MiB
             // has none; both copies are set so neither falls back.
             v.file.put_u32(table_one + 16 + 24, 29);
             v.file.put_u32(table_two + 16 + 24, 29);
         },
         3 * MiB, 1, "Its data starts beyond the readable block table."},
        {"virtual size 0", [](Vhdx& v) { v.file.put_u64(v.layout.virtual_disk_size_item, 0); }, 0,
         1, "Its partition table points outside the disk."},
        {"one byte past the end", [](Vhdx&) {}, 64 * MiB - 4, 5,
         "Its partition table points outside the disk."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vhdx vhdx = small_vhdx();
        row.damage(vhdx);
        ImageSource source(vhdx.file);
        auto reader = read_vhdx_layout(source);
        // Each fault passes layout reading and only shows on the virtual read.
        ASSERT_OK(reader);
        auto bytes = read_virtual(*reader, row.offset, row.length);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().text(), row.reason);
    }
}

TEST(VhdxReader, ReadsAtMostFourMiBOfBlockTable) {
    // 1 MiB blocks: payload block 524160 is entry 524287, the last of 4 MiB; 524161 is beyond.
    const std::uint64_t size = 600'000 * MiB;
    Vhdx vhdx = imagekit::make_vhdx({.virtual_size = size, .block_size = MiB},
                                    marked_disk(size, {524160 * MiB, 524161 * MiB}));
    // Guards that the kit's table really exceeds the 4 MiB cap.
    ASSERT_GT(vhdx.layout.block_table_length, 4 * MiB);
    ImageSource source(vhdx.file);
    auto reader = read_vhdx_layout(source);
    ASSERT_OK(reader);
    // 4 MiB / 8 bytes = 524 288 entries.
    EXPECT_EQ(reader->block_table.size(), 524288u);
    EXPECT_EQ(mark_at(*reader, 524160 * MiB), 0xC0FFEE00 + 524160 * MiB);
    auto beyond = read_virtual(*reader, 524161 * MiB, 8);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(), "Its data starts beyond the readable block table.");
}

TEST(VhdxReader, BlockTableKeepsWholeEntriesOnly) {
    imagekit::SparseImage image(64);
    Bytes bytes(20);
    bytes[0] = std::byte{0x06};
    bytes[7] = std::byte{0x80};
    bytes[8] = std::byte{0x01};
    bytes[19] = std::byte{0xFF};
    // Bytes 40 to 47 read little-endian as 0x8000000000000006, 48 to 55 as 1; the last 4 bytes,
    // less than an entry, are dropped.
    image.write(40, bytes);
    ImageSource source(image);
    // The second call spans 48 to 68, past the 64-byte image, although its two whole entries at 48
    // to 63 exist.
    EXPECT_EQ(read_block_table(source, 40, 20), (BlockTable{0x8000'0000'0000'0006, 0x1}));
    // The dropped remainder is still read: a table cut inside it ends early.
    EXPECT_EQ(read_block_table(source, 48, 20).error().text(), "The file ends early.");
}

} // namespace
} // namespace pellary
