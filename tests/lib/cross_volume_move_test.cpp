#include "lib/cross_volume_move.h"
#include "platform/file_attributes.h"
#include "platform/file_streams.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/host_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <utility>

namespace pellary {
namespace {

using testing::read_tree;
using testing::TempFolder;

IoResult<FileInformation> information_of(const WinPath& path) {
    auto file = create_file(path, win::file_read_attributes, win::file_share_all,
                            win::open_existing, win::file_flag_backup_semantics);
    if (!file) {
        return std::unexpected(file.error());
    }
    return get_file_information(*file);
}

// Times first (a read-only file cannot be opened for writing), then the attributes.
void set_times_and_attributes(const WinPath& path, std::uint64_t time, std::uint32_t attributes) {
    auto file = create_file(path, win::generic_write | win::file_write_attributes,
                            win::file_share_all, win::open_existing, 0);
    ASSERT_OK(file);
    ASSERT_OK(set_file_time(*file, time, time + 10'000'000, time + 20'000'000));
    ASSERT_OK(set_file_basic_info(*file, {.attributes = attributes}));
}

class CrossVolume : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_.host("src"));
        std::filesystem::create_directories(folder_.host("dst"));
    }
    IoResult<void> move(std::string_view name) {
        const WinPath source = folder_.win("src").join(WinPath::from_utf8(name));
        return move_across_volumes(source, source,
                                   folder_.win("dst").join(WinPath::from_utf8(name)));
    }
    TempFolder folder_;
};

TEST_F(CrossVolume, AFileArrivesWithItsBytesTimesReadOnlyAttributeAndStreams) {
    const std::string content(20000, 'x');
    folder_.write("src/report.txt", content);
    const WinPath source = folder_.win("src/report.txt");
    constexpr std::uint64_t time = 133'000'000'000'000'000ULL; // 2022
    set_times_and_attributes(source, time,
                             win::file_attribute_readonly | win::file_attribute_hidden);
    const bool streams = !testing::running_under_wine();
    if (streams) {
        ASSERT_OK(write_named_stream(source, u"Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3"));
    }

    ASSERT_OK(move("report.txt"));

    auto arrived = information_of(folder_.win("dst/report.txt")); // before a read touches it
    ASSERT_OK(arrived);
    EXPECT_FALSE(folder_.exists("src/report.txt"));
    EXPECT_EQ(folder_.read("dst/report.txt"), content);
    EXPECT_NE(arrived->attributes & win::file_attribute_readonly, 0u);
    EXPECT_EQ(arrived->attributes & win::file_attribute_hidden, 0u);
    if (!testing::running_under_wine()) { // Wine keeps no creation time on a host file system
        EXPECT_EQ(arrived->creation_time, time);
    }
    EXPECT_EQ(arrived->last_access_time, time + 10'000'000);
    EXPECT_EQ(arrived->last_write_time, time + 20'000'000);
    if (streams) {
        auto mark = read_named_stream(folder_.win("dst/report.txt"), u"Zone.Identifier");
        ASSERT_OK(mark);
        EXPECT_EQ(*mark, "[ZoneTransfer]\r\nZoneId=3");
    }
}

TEST_F(CrossVolume, AFolderTreeArrivesWholeAndTheSourceFolderGoes) {
    if (testing::running_under_wine()) {
        GTEST_SKIP() << "Wine's FindFirstFileExW opens a folder without delete sharing, so it "
                        "cannot list a folder held open for deletion as Windows can";
    }
    std::string wide_name; // 85 CJK letters: 255 bytes in UTF-8, 85 units in UTF-16
    for (int i = 0; i < 85; ++i) {
        wide_name += "\xE6\x96\x87";
    }
    folder_.write("src/tree/empty.bin", "");
    folder_.write("src/tree/sub/deeper/Ünïcödé ΣΑΣ.txt", "non-ASCII");
    folder_.write("src/tree/" + wide_name, "long name");
    folder_.write("src/tree/sub/big.bin", std::string(100'000, 'b'));
    std::filesystem::create_directories(folder_.host("src/tree/sub/nothing"));
    const auto before = read_tree(folder_.host("src/tree"));
    const std::size_t handles = testing::open_handle_count();

    ASSERT_OK(move("tree"));
    EXPECT_EQ(testing::open_handle_count(), handles);

    EXPECT_FALSE(folder_.exists("src/tree"));
    EXPECT_EQ(read_tree(folder_.host("dst/tree")), before);
}

#ifndef _WIN32
// Counts the readings of the folders whose host path ends as given.
struct FolderReadings {
    static inline std::string ending;
    static inline int count = 0;
    static inline DIR* (*real)(const char*) = nullptr;
    static DIR* opendir(const char* path) {
        count += std::string_view(path).ends_with(ending) ? 1 : 0;
        return real(path);
    }
};
#endif

// Each new name in a folder is looked for in any case, which without an index held for the
// folder reads it whole: a folder receiving many files is read once, not once for each.
TEST_F(CrossVolume, AFolderReceivingManyFilesIsNotReadAgainForEachOne) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows file system finds names itself";
#else
    for (int i = 0; i < 2000; ++i) {
        folder_.write("src/many/file" + std::to_string(i) + ".txt", std::to_string(i));
    }
    const auto before = read_tree(folder_.host("src/many"));
    FolderReadings::ending = "/dst/many";
    FolderReadings::count = 0;
    FolderReadings::real = posix::host_calls().opendir;
    {
        posix::HostCallOverride counted(&posix::HostCalls::opendir, &FolderReadings::opendir);
        // Thousands of flushes would wait on the disk, and flushing is not what is counted.
        posix::HostCallOverride no_flush(
            &posix::HostCalls::fsync, +[](int) { return 0; });
        ASSERT_OK(move("many"));
    }
    EXPECT_EQ(read_tree(folder_.host("dst/many")), before);
    EXPECT_FALSE(folder_.exists("src/many"));
    EXPECT_LE(FolderReadings::count, 1);
#endif
}

TEST_F(CrossVolume, AnExistingDestinationFailsAndTheSourceStaysWhole) {
    folder_.write("src/a.txt", "source");
    folder_.write("dst/a.txt", "already there");
    const std::size_t handles = testing::open_handle_count();
    auto moved = move("a.txt");
    EXPECT_EQ(testing::open_handle_count(), handles);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), win::error_file_exists);
    EXPECT_EQ(folder_.read("src/a.txt"), "source");
    EXPECT_EQ(folder_.read("dst/a.txt"), "already there");
}

TEST_F(CrossVolume, ASourceHeldByAnotherProgramStaysAndNothingIsCopied) {
    folder_.write("src/held.txt", "held");
    auto holder =
        create_file(folder_.win("src/held.txt"), win::generic_read, 0, win::open_existing, 0);
    ASSERT_OK(holder);
    auto moved = move("held.txt");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), win::error_sharing_violation);
    holder->reset();
    EXPECT_EQ(folder_.read("src/held.txt"), "held");
    EXPECT_FALSE(folder_.exists("dst/held.txt"));
}

TEST_F(CrossVolume, AnEntryWhoseNameWindowsCannotHoldIsRefusedNotMoved) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows makes no such names through its own calls";
#else
    // Made in the chosen folder after the checks before any move; joined to its folder, "a:b"
    // would read as a drive-relative path.
    for (const std::string name : {"a:b", "CON", "trailing."}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(folder_.host("src"));
        std::filesystem::remove_all(folder_.host("dst"));
        std::filesystem::create_directories(folder_.host("dst"));
        folder_.write("src/tree/" + name, "entry");
        auto moved = move("tree");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text(), "\"" + folder_.host("src/tree").string() + "/" + name +
                                            "\" has a name that Windows cannot hold.");
        EXPECT_EQ(
            read_tree(folder_.host("src")),
            (std::map<std::string, std::string>{{"tree", "<folder>"}, {"tree/" + name, "entry"}}));
        EXPECT_EQ(read_tree(folder_.host("dst")),
                  (std::map<std::string, std::string>{{"tree", "<folder>"}}));
    }
#endif
}

#ifndef _WIN32
// Another program's write to a source, made while its copy is flushed: after the copy's last
// read and before the source would be deleted.
std::function<void()> write_while_flushing;
int fsync_after_another_write(int fd) {
    if (auto write = std::exchange(write_while_flushing, nullptr)) {
        write();
    }
    return ::fsync(fd);
}
#endif

TEST_F(CrossVolume, ASourceWrittenWhileItIsCopiedStaysWholeAndTheMoveFails) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the source's share mode keeps every other writer out";
#else
    const std::string old_content(20000, 'o');
    // The host's clock may stamp coarsely: a write of equal size is repeated until the change
    // time shows it.
    const auto until_the_change_time_moves = [](int fd, const std::function<void()>& write) {
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        for (struct stat now = before; !::testing::Test::HasFailure() &&
                                       now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                       now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;) {
            ::usleep(1000);
            write();
            ASSERT_EQ(::fstat(fd, &now), 0);
        }
    };
    struct Row {
        const char* name;
        std::string new_content;
        std::function<void(int fd)> write; // through the other program's own descriptor
    };
    const Row rows[] = {
        {"grown.log", old_content + std::string(11700, 'n'),
         [](int fd) {
             const std::string more(11700, 'n');
             ASSERT_EQ(::pwrite(fd, more.data(), more.size(), 20000), 11700);
         }},
        // Same size: only the change time tells.
        {"rewritten.txt", std::string(20000, 'r'),
         [&](int fd) {
             until_the_change_time_moves(fd, [fd] {
                 const std::string same(20000, 'r');
                 ASSERT_EQ(::pwrite(fd, same.data(), same.size(), 0), 20000);
             });
         }},
        // Through a shared mapping made since the move began: its first write to each page
        // moves the change time.
        {"mapped.bin", "m" + old_content.substr(1),
         [&](int fd) {
             until_the_change_time_moves(fd, [fd] {
                 void* map = ::mmap(nullptr, 20000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                 ASSERT_NE(map, MAP_FAILED);
                 static_cast<char*>(map)[0] = 'm';
                 ::munmap(map, 20000);
             });
         }},
    };
    posix::HostCallOverride flush(&posix::HostCalls::fsync, fsync_after_another_write);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string relative = std::string("src/") + row.name;
        folder_.write(relative, old_content);
        const std::size_t handles = testing::open_handle_count();
        // The other program opens the source once the move holds it: no writer was there when
        // the move looked for one.
        write_while_flushing = [&] {
            const int other = ::open(folder_.host(relative).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(other, 0);
            row.write(other);
            ::close(other);
        };

        auto moved = move(row.name);
        EXPECT_EQ(testing::open_handle_count(), handles);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text(),
                  "\"" + folder_.win(relative).text() + "\" changed while it was being moved.");
        EXPECT_EQ(folder_.read(relative), row.new_content);
        EXPECT_EQ(folder_.read(std::string("dst/") + row.name), old_content);
    }
#endif
}

#ifndef _WIN32
// The host's file system cannot hold the time 0 (1601-01-01): the source's status is made to
// report it instead.
ino_t zero_timed_inode = 0;
int fstat_with_zero_time(int fd, struct stat* info) {
    const int result = ::fstat(fd, info);
    if (result == 0 && info->st_ino == zero_timed_inode) {
        info->st_mtim.tv_sec = -11'644'473'600LL;
        info->st_mtim.tv_nsec = 0;
    }
    return result;
}
#endif

TEST_F(CrossVolume, AFileTimedZeroIsCopiedThenRefusedAndItsSourceStays) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows's own calls cannot give a file the time 0 (it means: unchanged)";
#else
    folder_.write("src/old.txt", "from 1601");
    struct stat info {};
    ASSERT_EQ(::stat(folder_.host("src/old.txt").c_str(), &info), 0);
    zero_timed_inode = info.st_ino;
    posix::HostCallOverride zero_time(&posix::HostCalls::fstat, fstat_with_zero_time);
    auto moved = move("old.txt");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "cannot set file timestamp to 0");
    EXPECT_EQ(folder_.read("src/old.txt"), "from 1601");
    EXPECT_EQ(folder_.read("dst/old.txt"), "from 1601");
#endif
}

#ifndef _WIN32
// Writes of zeros become holes, as on a file system that stores zeros for free, so that the
// copy of a 4 GiB file costs its reads only. Offsets and sizes still pass the 32-bit mark.
ssize_t write_zeros_as_holes(int fd, const void* buffer, size_t count) {
    const auto* bytes = static_cast<const char*>(buffer);
    if (count > 0 && std::all_of(bytes, bytes + count, [](char c) { return c == 0; })) {
        return ::lseek(fd, static_cast<off_t>(count), SEEK_CUR) < 0 ? -1
                                                                    : static_cast<ssize_t>(count);
    }
    return ::write(fd, buffer, count);
}
#endif

TEST_F(CrossVolume, AFileLargerThan4GiBArrivesWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "the copy would write 4 GiB of zeros; the linux run covers the sizes";
#else
    posix::HostCallOverride holes(&posix::HostCalls::write, write_zeros_as_holes);
    constexpr std::uintmax_t size = (std::uintmax_t{4} << 30) + 3;
    {
        folder_.write("src/large.bin", "");
        std::filesystem::resize_file(folder_.host("src/large.bin"), size - 3); // sparse
        std::ofstream tail(folder_.host("src/large.bin"), std::ios::binary | std::ios::app);
        tail << "end";
    }
    ASSERT_OK(move("large.bin"));
    EXPECT_FALSE(folder_.exists("src/large.bin"));
    ASSERT_EQ(std::filesystem::file_size(folder_.host("dst/large.bin")), size);
    std::ifstream in(folder_.host("dst/large.bin"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 4));
    std::string last(4, '?');
    in.read(last.data(), 4);
    EXPECT_EQ(last, std::string("\0end", 4));
#endif
}

} // namespace
} // namespace pellary
