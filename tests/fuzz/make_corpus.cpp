// Writes the fuzzer's seed corpus: images of the kit in the fuzzer's sparse input form.
// Usage: vhdx_fuzz_corpus FOLDER
#include "imagekit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace pellary::imagekit;

// Writes the low `width` bytes of `value`, lowest first, and drops any higher bytes; 0x1234 with
// width 2 gives 34 12.
void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The file size, then one record per run of non-zero bytes (short zero gaps kept inside).
std::string encode(const SparseImage& file) {
    std::string out;
    // The first 8 bytes are the file size, as the fuzzer's input reads it.
    put_le(out, file.size(), 8);
    for (const auto& [index, page] : file.pages()) {
        const std::uint64_t base = index * SparseImage::page_size;
        std::size_t at = 0;
        while (at < page.size()) {
            // Leading zeros are skipped, so no record begins with a zero byte.
            while (at < page.size() && page[at] == std::byte{0}) {
                ++at;
            }
            std::size_t end = at;
            // The run grows until 16 zeros in a row have been taken; any non-zero byte resets the
            // count, so shorter gaps stay inside one record, which can end with up to 16 zeros.
            for (std::size_t zeros = 0; end < page.size() && zeros < 16; ++end) {
                zeros = page[end] == std::byte{0} ? zeros + 1 : 0;
            }
            // `end == at` happens only when the rest of the page was zeros, and then nothing is
            // written.
            if (end > at) {
                put_le(out, base + at, 8);
                put_le(out, end - at, 2);
                out.append(reinterpret_cast<const char*>(page.data() + at), end - at);
            }
            at = end;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    struct Seed {
        const char* name;
        VhdxOptions vhdx;
        VaultVolume volume;
    };
    VhdxOptions fixed_4k;
    fixed_4k.virtual_size = 96 * MiB;
    fixed_4k.block_size = MiB;
    fixed_4k.logical_sector_size = 4096;
    fixed_4k.allocation = Allocation::Fixed;
    VhdxOptions small;
    small.virtual_size = 80 * MiB;
    small.block_size = 256 * MiB;
    // Each seed pairs a layout with a volume state; the first keeps every default option.
    const Seed seeds[] = {
        {"protected-100g-dynamic", VhdxOptions{}, VaultVolume::Protected},
        {"suspended-4k-fixed", fixed_4k, VaultVolume::Suspended},
        {"ntfs-small", small, VaultVolume::Ntfs},
    };
    for (const Seed& seed : seeds) {
        std::ofstream out(folder / seed.name, std::ios::binary);
        // Only the image's file is encoded, as sparse records.
        out << encode(make_vault_image({seed.vhdx, seed.volume}).file);
    }
    return 0;
}
