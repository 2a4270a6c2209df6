// How long inspecting a vault takes, and how many reads it makes: a 100 GiB dynamic VHDX with
// 512-byte sectors, as Pellary creates it, once from memory and once from a file on disk.
// Run: build/linux/bin/vhdx_bench
#include "imagekit.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "support/test_support.h"
#include "vhdx/image_source.h"
#include "vhdx/vault_image.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace pellary {
namespace {

const imagekit::Vhdx& vault() {
    static const imagekit::Vhdx image = imagekit::make_vault_image();
    return image;
}

// Reads and bytes per inspection, counted at the source.
void report(benchmark::State& state, std::uint64_t reads, std::uint64_t bytes) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["reads"] = static_cast<double>(reads) / runs;
    state.counters["bytes_read"] = static_cast<double>(bytes) / runs;
}

void inspect_from_memory(benchmark::State& state) {
    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        testing::ImageSource source(vault().file);
        auto kind = inspect_vault_image(source);
        if (!kind || *kind != VolumeKind::Protected) {
            state.SkipWithError("the vault did not inspect as protected");
            return;
        }
        reads += source.reads();
        bytes += source.bytes_read();
    }
    report(state, reads, bytes);
}
BENCHMARK(inspect_from_memory)->Unit(benchmark::kMicrosecond);

// The same through the open file, as production reads it.
class CountingFile final : public ByteSource {
public:
    explicit CountingFile(const File& file) : file_(file) {}
    [[nodiscard]] IoResult<void> seek(std::int64_t offset) override { return file_.seek(offset); }
    [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        ++reads;
        auto count = file_.read(buffer);
        bytes += count.value_or(0);
        return count;
    }
    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;

private:
    FileSource file_;
};

void inspect_from_file(benchmark::State& state) {
    testing::TempFolder folder;
    if (!vault().file.save(folder.host("vault.vhdx"))) {
        state.SkipWithError("could not write the vault file");
        return;
    }
    auto file = create_file(folder.win("vault.vhdx"), win::generic_read, win::file_share_read,
                            win::open_existing, 0);
    if (!file) {
        state.SkipWithError("could not open the vault file");
        return;
    }
    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        CountingFile source(*file);
        auto kind = inspect_vault_image(source);
        if (!kind || *kind != VolumeKind::Protected) {
            state.SkipWithError("the vault did not inspect as protected");
            return;
        }
        reads += source.reads;
        bytes += source.bytes;
    }
    report(state, reads, bytes);
}
BENCHMARK(inspect_from_file)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
