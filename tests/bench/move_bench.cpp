// A move across volumes of a 1 GiB tree of mixed sizes (many small files, some large ones)
// against `cp -a` of the same tree between the same two folders, in one run: the benchmark's
// time is the move's; its counters give both throughputs and their ratio.
//
// The tree lives in a temporary folder of the host; the destination folder is the drive V: of a
// prefix of the benchmark's own, so the move takes the cross-volume road. Both copies read a
// tree that was just written (in the page cache).
#include "lib/cross_volume_move.h"
#include "platform/posix/host_calls.h"
#include "platform/win_path.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pellary {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// 256 MiB in 4 files of 64 MiB, 256 MiB in 64 files of 4 MiB, 512 MiB in 8192 files of 64 KiB
// spread over 64 folders: 1 GiB in 8260 files.
std::uint64_t write_tree(const std::filesystem::path& root) {
    std::string chunk(mib, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i * 31 + 7);
    }
    std::uint64_t total = 0;
    auto write = [&](const std::filesystem::path& path, std::uint64_t size) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t left = size; left > 0;) {
            const std::uint64_t part = std::min<std::uint64_t>(left, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(part));
            left -= part;
        }
        total += size;
    };
    for (int i = 0; i < 4; ++i) {
        write(root / "large" / ("l" + std::to_string(i) + ".bin"), 64 * mib);
    }
    for (int i = 0; i < 64; ++i) {
        write(root / "medium" / ("m" + std::to_string(i) + ".bin"), 4 * mib);
    }
    for (int i = 0; i < 8192; ++i) {
        write(root / "small" / ("d" + std::to_string(i % 64)) / ("s" + std::to_string(i) + ".txt"),
              64 * 1024);
    }
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MoveAcrossVolumesAgainstCpA(benchmark::State& state) {
    // With argument 0 the flush of each copy is counted out (the host call answers at once),
    // to show what the durability of each file costs against cp -a, which flushes nothing.
    std::optional<posix::HostCallOverride<int (*)(int)>> no_flush;
    if (state.range(0) == 0) {
        no_flush.emplace(
            &posix::HostCalls::fsync, +[](int) { return 0; });
    }
    testing::TempFolder folder;
    const WinPath vault = testing::volume_root(folder, "vault");
    const std::filesystem::path source = folder.host("src/tree");
    double move_seconds = 0;
    double copy_seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = write_tree(source);
        const std::string command =
            "cp -a '" + source.string() + "' '" + folder.host("copied").string() + "'";
        auto copy_start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp -a failed");
            return;
        }
        const double copy = seconds_since(copy_start);
        std::filesystem::remove_all(folder.host("copied"));

        const WinPath from = folder.win("src/tree");
        auto move_start = std::chrono::steady_clock::now();
        auto moved = move_across_volumes(from, from, vault.join(u"tree"));
        const double move = seconds_since(move_start);
        if (!moved) {
            state.SkipWithError(moved.error().text().c_str());
            return;
        }
        std::filesystem::remove_all(folder.host("vault/tree"));
        state.SetIterationTime(move);
        move_seconds += move;
        copy_seconds += copy;
    }
    const double moved_bytes = static_cast<double>(bytes * state.iterations());
    state.counters["move_MiB_per_s"] = moved_bytes / mib / move_seconds;
    state.counters["cp_a_MiB_per_s"] = moved_bytes / mib / copy_seconds;
    state.counters["move_to_cp_a"] = copy_seconds / move_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(moved_bytes));
}
BENCHMARK(MoveAcrossVolumesAgainstCpA)
    ->ArgName("flush")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
