// A move across volumes of a 1 GiB tree of mixed sizes (many small files, some large ones), and of
// one large folder: how it compares with the tools that do the same job, and where its time goes.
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
// MoveOneLargeFolder moves one folder of many small files (12,500, then 50,000 of 4 KiB) and
// has rsync do the same, in turn: its counters are the move's time against rsync's at each
// size, and how the move's time and processor time grow from the smaller folder to the larger
// (4 times the files: 4 is growth in proportion).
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
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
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

// `files` files of 4 KiB in one folder.
std::uint64_t write_flat_folder(const std::filesystem::path& root, int files) {
    std::filesystem::create_directories(root);
    const std::string content(4096, 'f');
    for (int i = 0; i < files; ++i) {
        std::ofstream(root / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << content;
    }
    return static_cast<std::uint64_t>(files) * content.size();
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

double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The processor time, user and system, of this process or of its waited-for children so far.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// The source tree at src/tree and the vault's volume at vault/, the tree's destination being
// vault/tree.
class Bench {
public:
    Bench() : vault_(testing::volume_root(folder_, "vault")) {}

    // Writes the source tree anew (by default the 1 GiB tree) and syncs it; its size.
    std::uint64_t fresh_source(
        const std::function<std::uint64_t(const std::filesystem::path&)>& write = write_tree) {
        std::filesystem::remove_all(source());
        const std::uint64_t bytes = write(source());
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

    // The rsync of the source tree to its destination, the emptied source folders removed.
    std::string rsync() const {
        return "rsync -a --remove-source-files --fsync " + quoted(source() / "") + " " +
               quoted(destination()) + " && find " + quoted(source()) + " -depth -type d -delete";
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
    const std::string rsync = bench.rsync();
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

void MoveOneLargeFolder(benchmark::State& state) {
    Bench bench;
    const std::string rsync = bench.rsync();
    constexpr std::array<int, 2> sizes{12'500, 50'000};
    enum { move, peer };
    struct Cost {
        double seconds = 0;
        double cpu_seconds = 0;
    };
    std::array<std::array<Cost, 2>, sizes.size()> costs{}; // by size, then contender
    for (auto _ : state) {
        const double moved_before = costs[1][move].seconds;
        for (std::size_t size = 0; size < sizes.size(); ++size) {
            const std::size_t first = next_first(2);
            for (std::size_t turn = 0; turn < 2; ++turn) {
                const std::size_t contender = (first + turn) % 2;
                bench.fresh_source([&](const std::filesystem::path& root) {
                    return write_flat_folder(root, sizes[size]);
                });
                const int who = contender == move ? RUSAGE_SELF : RUSAGE_CHILDREN;
                const double cpu_before = cpu_seconds(who);
                std::string error = "rsync failed";
                const auto taken =
                    contender == move ? bench.time_move(error) : Bench::time_command(rsync);
                const double cpu = cpu_seconds(who) - cpu_before;
                bench.clean();
                if (!taken) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                costs[size][contender].seconds += *taken;
                costs[size][contender].cpu_seconds += cpu;
            }
        }
        state.SetIterationTime(costs[1][move].seconds - moved_before);
    }
    const double runs = static_cast<double>(state.iterations());
    for (std::size_t size = 0; size < sizes.size(); ++size) {
        const std::string files = "_" + std::to_string(sizes[size]);
        const auto& [moved, synced] = costs[size];
        state.counters["move_s" + files] = moved.seconds / runs;
        state.counters["move_cpu_s" + files] = moved.cpu_seconds / runs;
        state.counters["rsync_s" + files] = synced.seconds / runs;
        state.counters["rsync_cpu_s" + files] = synced.cpu_seconds / runs;
        state.counters["move_time_to_rsync" + files] = moved.seconds / synced.seconds;
    }
    state.counters["move_time_growth"] = costs[1][move].seconds / costs[0][move].seconds;
    state.counters["move_cpu_growth"] = costs[1][move].cpu_seconds / costs[0][move].cpu_seconds;
    state.counters["rsync_time_growth"] = costs[1][peer].seconds / costs[0][peer].seconds;
}
BENCHMARK(MoveOneLargeFolder)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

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
