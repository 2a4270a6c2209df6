// The calls a move is made of: renames that never replace, drives as volumes, listing entries
// (and what is neither a file nor a folder, and host names Windows cannot hold), file times, and
// delete through a held handle with its fallback.
#include "platform/directory_listing.h"
#include "platform/entry_attributes.h"
#include "platform/file_attributes.h"
#include "platform/file_disposition.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>

#ifndef _WIN32
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pellary {
namespace {

using testing::TempFolder;

// Opens with delete access but lets others only read. The reparse-point flag opens a link itself
// rather than its target, and backup semantics lets the same helper open a folder, as the
// delete-by-handle test needs.
IoResult<File> open_for_delete(const WinPath& path) {
    return create_file(path, win::file_generic_read | win::delete_access, win::file_share_read,
                       win::open_existing,
                       win::file_flag_open_reparse_point | win::file_flag_backup_semantics);
}

// Setting basic info with only the readonly attribute marks the file read-only. Because ASSERT_OK
// returns from this helper only, a failure here is recorded but the calling test goes on.
void make_read_only(const WinPath& path) {
    auto file =
        create_file(path, win::file_write_attributes, win::file_share_all, win::open_existing, 0);
    ASSERT_OK(file);
    ASSERT_OK(set_file_basic_info(*file, {.attributes = win::file_attribute_readonly}));
}

// A path whose attributes cannot be read yields 0, so it reads as not read-only. Only the linux
// branch uses it, hence maybe_unused.
[[maybe_unused]] std::uint32_t attributes_of(const WinPath& path) {
    auto attributes = get_file_attributes(path);
    return attributes ? *attributes : 0;
}

// Both rename routes, by path with no flags and by handle with ReplaceExisting::No, must fail with
// error_already_exists and leave both files' contents as they were.
TEST(FileMoves, RenamesWithoutReplacingLeaveAnExistingTargetAlone) {
    TempFolder folder;
    folder.write("a.txt", "a");
    folder.write("b.txt", "b");
    auto moved = move_file_ex(folder.win("a.txt"), folder.win("b.txt"), 0);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), win::error_already_exists);
    if (!testing::running_under_wine()) { // Wine has no FileRenameInfoEx
        auto file = open_for_delete(folder.win("a.txt"));
        ASSERT_OK(file);
        auto renamed = rename_by_handle(*file, folder.win("b.txt"), ReplaceExisting::No);
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().code(), win::error_already_exists);
    }
    EXPECT_EQ(folder.read("a.txt"), "a");
    EXPECT_EQ(folder.read("b.txt"), "b");
}

TEST(FileMoves, EachDriveIsAVolumeOfItsOwn) {
#ifdef _WIN32
    GTEST_SKIP() << "the drive table is the linux layer's";
#else
    TempFolder folder;
    folder.write("a.txt", "a");
    // volume_root gives the folder "other" a drive of its own, so reaching it through that drive
    // makes it another volume. Reached through folder's own drive as "other/b.txt", the same host
    // folder accepts the move.
    const WinPath other = testing::volume_root(folder, "other");
    auto moved = move_file_ex(folder.win("a.txt"), other.join(u"a.txt"), 0);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), win::error_not_same_device);
    EXPECT_EQ(folder.read("a.txt"), "a");
    EXPECT_OK(move_file_ex(folder.win("a.txt"), folder.win("other/b.txt"), 0)); // same drive
#endif
}

TEST(FileMoves, AListingShowsEveryEntryWithItsAttributes) {
    TempFolder folder;
    folder.write("list/file.txt", "x");
    std::filesystem::create_directories(folder.host("list/sub"));
    make_read_only(folder.win("list/file.txt"));
    auto listing = DirectoryListing::open(folder.win("list"));
    ASSERT_OK(listing);
    std::map<std::u16string, std::uint32_t> seen;
    // next yields an error, an empty optional at the end, or an entry, and the loop stops at the
    // first empty one.
    for (;;) {
        auto entry = listing->next();
        ASSERT_OK(entry);
        if (!*entry) {
            break;
        }
        seen[(*entry)->name] = (*entry)->attributes;
    }
    ASSERT_EQ(seen.size(), 4u); // ".", "..", file.txt, sub
    EXPECT_TRUE(seen.contains(u".") && seen.contains(u".."));
    EXPECT_NE(seen[u"file.txt"] & win::file_attribute_readonly, 0u);
    EXPECT_NE(seen[u"sub"] & win::file_attribute_directory, 0u);

    // Looked up in a different case, find_entry returns the name as stored on disk.
    auto entry = find_entry(folder.win("list/FILE.TXT"));
    ASSERT_OK(entry);
    EXPECT_EQ(entry->name, u"file.txt");
    EXPECT_EQ(DirectoryListing::open(folder.win("list/none")).error().code(),
              win::error_path_not_found);
}

TEST(FileMoves, SocketsPipesAndDevicesReadAsWindowsShowsThemAndOpenWithoutWaiting) {
#ifdef _WIN32
    GTEST_SKIP() << "such items are made on the linux host here";
#else
    using testing::SpecialKind;
    TempFolder folder;
    folder.write("special/file.txt", "x");
    // Each special item maps to the reparse tag Windows shows for it. Only names in this map are
    // checked in the loop, so file.txt is checked separately below as an ordinary file.
    std::map<std::u16string, std::uint32_t> tags{{u"pipe", win::io_reparse_tag_lx_fifo},
                                                 {u"socket", win::io_reparse_tag_af_unix},
                                                 {u"device", win::io_reparse_tag_lx_chr}};
    ASSERT_TRUE(testing::make_special(folder.host("special/pipe"), SpecialKind::NamedPipe));
    ASSERT_TRUE(testing::make_special(folder.host("special/socket"), SpecialKind::Socket));
    if (!testing::make_special(folder.host("special/device"), SpecialKind::Device)) {
        tags.erase(u"device"); // a device node needs privilege
    }
    auto listing = DirectoryListing::open(folder.win("special"));
    ASSERT_OK(listing);
    for (;;) {
        auto entry = listing->next();
        ASSERT_OK(entry);
        if (!*entry) {
            break;
        }
        const std::u16string& name = (*entry)->name;
        if (!tags.contains(name)) {
            continue;
        }
        const WinPath path = folder.win("special").join(name);
        SCOPED_TRACE(path.text());
        // The listing entry and read_entry_attributes must both report the reparse-point bit and
        // the same tag, and is_neither_file_nor_folder must hold for each.
        EXPECT_EQ((*entry)->attributes & win::file_attribute_reparse_point,
                  win::file_attribute_reparse_point);
        EXPECT_EQ((*entry)->reparse_tag, tags.at(name));
        auto attributes = read_entry_attributes(path);
        ASSERT_OK(attributes);
        EXPECT_EQ(attributes->reparse_tag, tags.at(name));
        EXPECT_TRUE(is_neither_file_nor_folder(*attributes));
    }
    auto file = read_entry_attributes(folder.win("special/file.txt"));
    ASSERT_OK(file);
    EXPECT_FALSE(is_neither_file_nor_folder(*file));

    // Opened as a move opens a file, the named pipe is refused as a reparse point, not opened for
    // its data; should the open wait for a writer, one set free here ends the test.
    const std::size_t handles = testing::open_handle_count();
    // The open runs on its own thread so that an open blocking on the FIFO shows up as a timeout
    // instead of hanging the test.
    auto opened = std::async(std::launch::async, [&] {
        return open_without_links(folder.win("special/pipe"), std::nullopt, OpenKind::File,
                                  DeleteAccess::Yes);
    });
    // After ten seconds the failure is recorded, and a writer is opened and closed at once so that
    // the blocked open can return and get() does not hang.
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening the named pipe waits for a writer";
        ::close(::open(folder.host("special/pipe").c_str(), O_WRONLY | O_CLOEXEC));
    }
    auto refused = opened.get();
    ASSERT_FALSE(refused);
    // The refusal reads as the quoted Windows path followed by link_reasons::is_link and a full
    // stop, the same wording as the link check.
    EXPECT_EQ(refused.error().text(), "\"" + folder.win("special/pipe").text() + "\" " +
                                          std::string(link_reasons::is_link) + ".");
    // An unchanged handle count shows that the refused open closed whatever it had opened.
    EXPECT_EQ(testing::open_handle_count(), handles);
#endif
}

TEST(FileMoves, HostNamesWithoutAWindowsNameMapToNoPathAndFailTheirListing) {
#ifdef _WIN32
    GTEST_SKIP() << "host names are the linux layer's";
#else
    TempFolder folder;
    folder.write("slash/x/y", "another file");
    folder.write("slash/x\\y", "a backslash in its name");
    folder.write("latin/caf\xE9", "Latin-1");
    folder.write("latin/caf\uFFFD", "another file");
    // A backslash inside a host name and a byte that is not valid UTF-8 have no Windows form, so
    // windows_path_of gives nullopt. A real nested x/y and a name holding U+FFFD itself both map.
    EXPECT_EQ(posix::windows_path_of(folder.host("slash/x\\y")), std::nullopt);
    EXPECT_EQ(posix::windows_path_of(folder.host("latin/caf\xE9")), std::nullopt);
    EXPECT_EQ(posix::windows_path_of(folder.host("slash/x/y")), folder.win("slash/x/y"));
    EXPECT_EQ(posix::windows_path_of(folder.host("latin/caf\uFFFD")),
              folder.win("latin/caf\uFFFD"));

    // Each listed folder holds one mappable and one unmappable name. The shown column is how the
    // unmappable one appears in the error, with its invalid byte written as U+FFFD.
    const std::pair<const char*, std::string> rows[] = {
        {"slash", "x\\y"}, {"latin", "caf\uFFFD"}, // the host name as text
    };
    for (const auto& [listed, shown] : rows) {
        SCOPED_TRACE(listed);
        auto listing = DirectoryListing::open(folder.win(listed));
        ASSERT_OK(listing);
        // The listing must end with an error, not with the end marker, so the loop keeps the first
        // error and stops there.
        std::optional<IoError> failure;
        for (;;) {
            auto entry = listing->next();
            if (!entry) {
                failure = entry.error();
                break;
            }
            if (!*entry) {
                break;
            }
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), win::error_invalid_name);
        // The error text quotes the host path, since the entry has no Windows path to show.
        EXPECT_EQ(failure->text(), "\"" + folder.host(listed).string() + "/" + shown +
                                       "\" has a name that Windows cannot hold.");
    }
#endif
}

TEST(FileMoves, ANameWindowsCannotHoldIsRefusedByItsHostPath) {
    TempFolder folder;
    std::filesystem::create_directories(folder.host("dir"));
    const WinPath dir = folder.win("dir");
    // aux is a reserved Windows device name, so aux.txt is refused even though the folder exists.
    EXPECT_OK(check_windows_name(dir, u"report.txt"));
    auto refused = check_windows_name(dir, u"aux.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), win::error_invalid_name);
#ifdef _WIN32
    const std::string shown = dir.text() + "\\aux.txt";
#else
    const std::string shown = folder.host("dir").string() + "/aux.txt";
#endif
    EXPECT_EQ(refused.error().text(), "\"" + shown + "\" has a name that Windows cannot hold.");
}

TEST(FileMoves, TimesWindowsWouldMisreadAreRefused) {
    TempFolder folder;
    auto file = create_file(folder.win("t.txt"), win::generic_write, 0, win::create_new, 0);
    ASSERT_OK(file);
    // Each refused call changes only one argument from good. The message prints all-ones in hex
    // with underscores.
    constexpr std::uint64_t good = 133'000'000'000'000'000ULL;
    EXPECT_EQ(set_file_time(*file, good, 0, good).error().text(), "cannot set file timestamp to 0");
    EXPECT_EQ(set_file_time(*file, good, good, ~std::uint64_t{0}).error().text(),
              "cannot set file timestamp to 0xFFFF_FFFF_FFFF_FFFF");
    EXPECT_OK(set_file_time(*file, good, good, good));
}

TEST(FileMoves, TimesBefore1970AreKept) {
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000ULL;
    constexpr std::uint64_t tick_before_1970 = unix_epoch - 1; // 1969-12-31 23:59:59.9999999
    // These are twenty years of 100-nanosecond ticks before the epoch, plus 1'234'567 ticks. Any
    // conversion through whole seconds would therefore lose the sub-second part.
    constexpr std::uint64_t in_1950 = unix_epoch - 6'311'520'000'000'000ULL + 1'234'567;
    constexpr std::uint64_t in_2020 = 132'223'104'000'000'000ULL;
    TempFolder folder;
    auto file = create_file(folder.win("t.txt"), win::generic_write | win::file_write_attributes, 0,
                            win::create_new, 0);
    ASSERT_OK(file);

    // Both values lie below the Unix epoch, and reading them back exactly shows they survive the
    // round trip.
    ASSERT_OK(set_file_time(*file, in_1950, tick_before_1970, in_1950));
    auto information = get_file_information(*file);
    ASSERT_OK(information);
    EXPECT_EQ(information->creation_time, in_1950);
    EXPECT_EQ(information->last_access_time, tick_before_1970);
    EXPECT_EQ(information->last_write_time, in_1950);

    // Resetting every time to in_2020 first ensures the values read next come from
    // set_file_basic_info and not from the earlier call.
    ASSERT_OK(set_file_time(*file, in_2020, in_2020, in_2020));
    ASSERT_OK(set_file_basic_info(
        *file, {.last_access_time = in_1950, .last_write_time = tick_before_1970}));
    information = get_file_information(*file);
    ASSERT_OK(information);
    EXPECT_EQ(information->last_access_time, in_1950);
    EXPECT_EQ(information->last_write_time, tick_before_1970);
}

TEST(FileMoves, DeleteByHandleTakesReadOnlyFilesAndOnlyEmptyFolders) {
    TempFolder folder;
    folder.write("ro.txt", "x");
    make_read_only(folder.win("ro.txt"));
    folder.write("full/inside.txt", "x");
    {
        // Each handle lives in its own block, so it is closed before the file's existence is
        // checked.
        auto file = open_for_delete(folder.win("ro.txt"));
        ASSERT_OK(file);
        // delete_by_handle removes the file even though it is read-only.
        ASSERT_OK(delete_by_handle(*file));
    }
    EXPECT_FALSE(folder.exists("ro.txt"));
    {
        auto full = open_for_delete(folder.win("full"));
        ASSERT_OK(full);
        auto refused = delete_by_handle(*full);
        ASSERT_FALSE(refused);
        // A folder that still has an entry is refused with error_dir_not_empty, and its content
        // stays.
        EXPECT_EQ(refused.error().code(), win::error_dir_not_empty);
    }
    EXPECT_EQ(folder.read("full/inside.txt"), "x");
}

#ifndef _WIN32
// The first unlink answers as a file system without FileDispositionInfoEx does.
int unlinks = 0;
// When nonzero, this makes the fallback's unlink fail with that errno, to cover a fallback that
// also fails.
int second_unlink_errno = 0;
// Replaces the host unlinkat. The first call fails with EINVAL; later calls fail with
// second_unlink_errno if set, and otherwise do the real unlinkat.
int unsupported_then(int dir_fd, const char* name, int flags) {
    if (++unlinks == 1) {
        errno = EINVAL;
        return -1;
    }
    if (second_unlink_errno != 0) {
        errno = second_unlink_errno;
        return -1;
    }
    return ::unlinkat(dir_fd, name, flags);
}
#endif

TEST(FileMoves, WithoutTheExtendedDispositionAReadOnlyFileIsStillDeleted) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a volume without FileDispositionInfoEx; the linux seam stands in";
#else
    TempFolder folder;
    folder.write("ro.txt", "x");
    make_read_only(folder.win("ro.txt"));
    folder.write("kept.txt", "y");
    make_read_only(folder.win("kept.txt"));
    // The override stays in place for the rest of this scope, covering both blocks below.
    posix::HostCallOverride fallback(&posix::HostCalls::unlinkat, unsupported_then);
    {
        unlinks = 0;
        second_unlink_errno = 0;
        auto file = open_for_delete(folder.win("ro.txt"));
        ASSERT_OK(file);
        ASSERT_OK(delete_by_handle(*file));
        // Two calls were made: the refused extended delete, then the fallback's successful unlink.
        EXPECT_EQ(unlinks, 2);
    }
    EXPECT_FALSE(folder.exists("ro.txt"));
    {
        unlinks = 0;
        // EACCES on the fallback's unlink surfaces as error_access_denied.
        second_unlink_errno = EACCES;
        auto file = open_for_delete(folder.win("kept.txt"));
        ASSERT_OK(file);
        auto refused = delete_by_handle(*file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), win::error_access_denied);
    }
    // A deletion that fails after all leaves the file as it was, read-only included.
    EXPECT_EQ(folder.read("kept.txt"), "y");
    EXPECT_NE(attributes_of(folder.win("kept.txt")) & win::file_attribute_readonly, 0u);
#endif
}

TEST(FileMoves, AFailedCloseIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << "no Windows file system here fails a close; the linux seam stands in";
#else
    TempFolder folder;
    auto file = create_file(folder.win("c.txt"), win::generic_write, 0, win::create_new, 0);
    ASSERT_OK(file);
    const std::size_t handles = testing::open_handle_count();
    // The replacement closes the real descriptor and then reports EIO. The unary plus turns the
    // captureless lambda into a plain function pointer.
    posix::HostCallOverride failing(
        &posix::HostCalls::close, +[](int fd) {
            ::close(fd);
            errno = EIO;
            return -1;
        });
    auto closed = close_file(std::move(*file));
    ASSERT_FALSE(closed);
    // EIO is reported as error_io_device. The count dropping by one shows the handle is gone
    // despite the error.
    EXPECT_EQ(closed.error().code(), win::error_io_device);
    EXPECT_EQ(testing::open_handle_count(), handles - 1);
#endif
}

} // namespace
} // namespace pellary
