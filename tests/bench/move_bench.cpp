// A move across volumes of a 1 GiB tree of mixed sizes (many small files, some large ones): how
// it compares with the tools that do the same job, and where its time goes.
//
// The destination is the drive V: of a prefix of the benchmark's own, so the move takes the
// cross-volume road. Before each timed step the source tree is written anew and synced to disk:
// deleting it then frees blocks on the disk, as deleting a user's files does, and no contender
// pays for writing back what the benchmark wrote (every one reads the tree from the page cache).
// After each step its destination is removed and synced, untimed.
//
// MoveAgainstPeers times, in one run, the move and two ways to the same end state:
// - `rsync -a --remove-source-files --fsync`, then the emptied source folders removed: the peer
//   of equal safety, which flushes each copy to disk before it deletes that copy's source;
// - `cp -a`, one `sync`, `rm -rf` of the source: a single flush for the whole tree before
//   anything is deleted, the limit for any copy followed by a delete.
// Its counters are the throughputs and the ratios of the move's speed to each (1: as fast).
//
// MoveWithAStepCountedOut times the move twice in one run: whole, and with one step answered at
// once by the host-call table (every flush, or every deletion of a source); its `share` is that
// step's part of the whole move's time.
//
// The machine this runs on may be shared: each run takes its contenders in turn, starting with
// another one each run, and several runs (--benchmark_repetitions) show how far they vary.
#include "lib/cross_volume_move.h"
#include "platform/posix/host_calls.h"
#include "platform/win_path.h"
#include "support/test_support.h"

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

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

// Everything written to the file system that holds `path` reaches the disk.
void sync_file_system(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// The source tree at src/tree and the vault's volume at vault/, the tree's destination being
// vault/tree.
class Bench {
public:
    Bench() : vault_(testing::volume_root(folder_, "vault")) {}

    // Writes the source tree anew and syncs it; its size.
    std::uint64_t fresh_source() {
        std::filesystem::remove_all(source());
        const std::uint64_t bytes = write_tree(source());
        sync_file_system(folder_.host());
        return bytes;
    }

    // The move's time, or the error's text.
    std::optional<double> time_move(std::string& error) {
        const WinPath from = folder_.win("src/tree");
        const auto start = std::chrono::steady_clock::now();
        auto moved = move_across_volumes(from, from, vault_.join(u"tree"));
        const double seconds = seconds_since(start);
        if (!moved) {
            error = moved.error().text();
            return std::nullopt;
        }
        return seconds;
    }

    // A shell command's time, or none when it fails.
    static std::optional<double> time_command(const std::string& command) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            return std::nullopt;
        }
        return seconds_since(start);
    }

    // Removes the destination and whatever is left of the source, and syncs, untimed.
    void clean() {
        std::filesystem::remove_all(destination());
        std::filesystem::remove_all(source());
        sync_file_system(folder_.host());
    }

    std::filesystem::path source() const { return folder_.host("src/tree"); }
    std::filesystem::path destination() const { return folder_.host("vault/tree"); }

private:
    testing::TempFolder folder_;
    WinPath vault_;
};

// Each run starts with the next contender in turn, so that a change of the shared machine's
// load over a run does not always fall on the same one.
std::size_t next_first(std::size_t contenders) {
    static std::size_t run = 0;
    return run++ % contenders;
}

void MoveAgainstPeers(benchmark::State& state) {
    Bench bench;
    const std::string rsync = "rsync -a --remove-source-files --fsync " +
                              quoted(bench.source() / "") + " " + quoted(bench.destination()) +
                              " && find " + quoted(bench.source()) + " -depth -type d -delete";
    const std::string cp_sync_rm = "cp -a " + quoted(bench.source()) + " " +
                                   quoted(bench.destination()) + " && sync && rm -rf " +
                                   quoted(bench.source());
    enum { move, peer, limit };
    std::array<double, 3> seconds{};
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const double moved_before = seconds[move];
        const std::size_t first = next_first(seconds.size());
        for (std::size_t turn = 0; turn < seconds.size(); ++turn) {
            const std::size_t contender = (first + turn) % seconds.size();
            bytes = bench.fresh_source();
            std::string error = contender == peer ? "rsync failed" : "cp -a, sync or rm -rf failed";
            const auto taken = contender == move   ? bench.time_move(error)
                               : contender == peer ? Bench::time_command(rsync)
                                                   : Bench::time_command(cp_sync_rm);
            bench.clean();
            if (!taken) {
                state.SkipWithError(error.c_str());
                return;
            }
            seconds[contender] += *taken;
        }
        state.SetIterationTime(seconds[move] - moved_before);
    }
    const double moved_mib = static_cast<double>(bytes * state.iterations()) / mib;
    state.counters["move_MiB_per_s"] = moved_mib / seconds[move];
    state.counters["rsync_MiB_per_s"] = moved_mib / seconds[peer];
    state.counters["cp_sync_rm_MiB_per_s"] = moved_mib / seconds[limit];
    state.counters["move_to_rsync"] = seconds[peer] / seconds[move];
    state.counters["move_to_cp_sync_rm"] = seconds[limit] / seconds[move];
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(MoveAgainstPeers)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

enum class Step { Flush, Delete };

void MoveWithAStepCountedOut(benchmark::State& state, Step step) {
    Bench bench;
    std::array<double, 2> seconds{}; // whole, and with the step counted out
    for (auto _ : state) {
        const double whole_before = seconds[0];
        const std::size_t first = next_first(seconds.size());
        for (std::size_t turn = 0; turn < seconds.size(); ++turn) {
            const bool counted_out = (first + turn) % seconds.size() == 1;
            bench.fresh_source();
            // The source stays where its deletion is answered at once; clean() removes it.
            std::optional<posix::HostCallOverride<int (*)(int)>> no_flush;
            std::optional<posix::HostCallOverride<int (*)(int, const char*, int)>> no_delete;
            if (counted_out && step == Step::Flush) {
                no_flush.emplace(
                    &posix::HostCalls::fsync, +[](int) { return 0; });
            } else if (counted_out) {
                no_delete.emplace(
                    &posix::HostCalls::unlinkat, +[](int, const char*, int) { return 0; });
            }
            std::string error;
            const auto taken = bench.time_move(error);
            no_flush.reset();
            no_delete.reset();
            bench.clean();
            if (!taken) {
                state.SkipWithError(error.c_str());
                return;
            }
            seconds[counted_out ? 1 : 0] += *taken;
        }
        state.SetIterationTime(seconds[0] - whole_before);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["whole_s"] = seconds[0] / runs;
    state.counters["without_s"] = seconds[1] / runs;
    state.counters["share"] = (seconds[0] - seconds[1]) / seconds[0];
}
BENCHMARK_CAPTURE(MoveWithAStepCountedOut, flush, Step::Flush)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(MoveWithAStepCountedOut, delete, Step::Delete)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace pellary

BENCHMARK_MAIN();
