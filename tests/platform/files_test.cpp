/*
 * Checks the Windows-style file calls against real files in a temporary folder. It covers create
 * dispositions and the error each refusal carries, rejection of paths holding NUL, folder opens,
 * file types, share modes, moves, truncation, folder creation, final path names and read-back of
 * written data. On linux, a host-call override on the lease call shows that a writer meeting the
 * lease neither ends nor blocks the process. Each test expects exact Windows error codes, so a
 * change in how host errors map to codes must be mirrored here.
 */
#include "platform/files.h"
#include "platform/open_writers.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#ifndef _WIN32
#include "platform/posix/host_calls.h"

#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace pellary {
namespace {

using testing::TempFolder;

// Views the text's bytes without copying, so the text must outlive the span.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(Files, DispositionsCreateOpenAndRefuseAsWindowsDoes) {
    TempFolder folder;
    const WinPath file = folder.win("a.txt");
    {
        auto created = create_file(file, win::generic_write, 0, win::create_new, 0);
        ASSERT_OK(created);
        ASSERT_OK(write_all(*created, bytes_of("hello")));
    }
    EXPECT_EQ(folder.read("a.txt"), "hello");
    // create_new on an existing file gives error_file_exists, whereas move_file_ex reports an
    // existing target as error_already_exists.
    EXPECT_EQ(create_file(file, win::generic_write, 0, win::create_new, 0).error().code(),
              win::error_file_exists);

    auto missing = create_file(folder.win("none.txt"), win::generic_read, win::file_share_all,
                               win::open_existing, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), win::error_file_not_found);
    // The text is the system message for code 2 with the usual os-error suffix.
    EXPECT_EQ(missing.error().text(), system_message(2) + " (os error 2)");
    // A missing parent folder gives error_path_not_found rather than error_file_not_found.
    EXPECT_EQ(create_file(folder.win("no/such/dir.txt"), win::generic_read, win::file_share_all,
                          win::open_existing, 0)
                  .error()
                  .code(),
              win::error_path_not_found);

    {
        // create_always on an existing file truncates it. The handle closes at the end of the
        // block, before the read.
        auto truncated = create_file(file, win::generic_write, 0, win::create_always, 0);
        ASSERT_OK(truncated);
    }
    EXPECT_EQ(folder.read("a.txt"), "");
}

TEST(Files, EveryCallRefusesAPathHoldingNul) {
    TempFolder folder;
    folder.write("vault.bin", "x");
    std::filesystem::create_directories(folder.host("sub"));
    // Each path, cut at its NUL, names something that exists.
    const auto with_nul = [&](std::string_view relative, std::u16string_view tail) {
        return WinPath(folder.win(relative).units() + u'\0' + std::u16string(tail));
    };
    const WinPath file = with_nul("vault.bin", u".vhdx");
    const WinPath subfolder = with_nul("sub", u"x");
    const WinPath other = folder.win("other.bin");
    // A call counts as refused only when it fails with error_invalid_name, not merely when it
    // fails.
    const auto refused = [](const auto& result) {
        return !result && result.error().code() == win::error_invalid_name;
    };
    EXPECT_TRUE(
        refused(create_file(file, win::generic_read, win::file_share_all, win::open_existing, 0)));
    EXPECT_TRUE(refused(create_file(file, win::generic_write, 0, win::create_always, 0)));
    EXPECT_TRUE(refused(open_anything(subfolder)));
    EXPECT_TRUE(refused(get_file_attributes(file)));
    EXPECT_TRUE(refused(move_file_ex(file, other, win::movefile_replace_existing)));
    EXPECT_TRUE(refused(move_file_ex(folder.win("vault.bin"), with_nul("other.bin", u"x"), 0)));
    EXPECT_TRUE(refused(delete_file(file)));
    EXPECT_TRUE(refused(create_directory(with_nul("sub", u"\\new"))));
    EXPECT_TRUE(refused(remove_directory(subfolder)));
    {
        auto opened = create_file(folder.win("vault.bin"), win::generic_read | win::delete_access,
                                  win::file_share_all, win::open_existing, 0);
        ASSERT_OK(opened);
        EXPECT_TRUE(refused(rename_by_handle(*opened, with_nul("other.bin", u"x"))));
    }
    // get_drive_type has no error result, so a root holding NUL reads as drive_no_root_dir.
    EXPECT_EQ(get_drive_type(WinPath(u"C:\\" + std::u16string(1, u'\0'))), win::drive_no_root_dir);
    // These checks confirm nothing on disk changed: the file keeps its content, the folder stays,
    // and neither target was created.
    EXPECT_EQ(folder.read("vault.bin"), "x");
    EXPECT_TRUE(std::filesystem::is_directory(folder.host("sub")));
    EXPECT_FALSE(folder.exists("other.bin"));
    EXPECT_FALSE(folder.exists("sub/new"));
}

TEST(Files, AFolderOpensOnlyWithBackupSemantics) {
    TempFolder folder;
    std::filesystem::create_directories(folder.host("sub"));
    // Without backup semantics, opening a folder is refused with error_access_denied.
    auto plain = create_file(folder.win("sub"), win::generic_read, win::file_share_all,
                             win::open_existing, 0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code(), win::error_access_denied);
    auto backup = create_file(folder.win("sub"), win::generic_read, win::file_share_all,
                              win::open_existing, win::file_flag_backup_semantics);
    ASSERT_OK(backup);
    auto information = get_file_information(*backup);
    ASSERT_OK(information);
    // With backup semantics the handle reaches the folder itself, whose attributes carry the
    // directory bit.
    EXPECT_NE(information->attributes & win::file_attribute_directory, 0u);
}

// What an open reaches is told apart by its type. Opening a pipe (a FIFO on linux) never waits
// for its other end, whatever access is asked.
TEST(Files, TellsFilesFromPipesAndDevices) {
    TempFolder folder;
    folder.write("file.vhdx", "x");
    testing::PipeAtPath pipe(folder);
#ifdef _WIN32
    const WinPath device(u"\\\\.\\NUL");
#else
    const WinPath device(u"Z:\\dev\\null");
#endif
    struct Row {
        WinPath path;
        std::uint32_t access;
        std::uint32_t type;
    };
    // Access 0 still opens an item. The three pipe rows each ask for a different access, and none
    // may wait for the pipe's other end. The second row opens the temporary folder itself.
    const Row rows[] = {
        {folder.win("file.vhdx"), win::generic_read, win::file_type_disk},
        {folder.win(), 0, win::file_type_disk},
        {pipe.path(), win::generic_read, win::file_type_pipe},
        {pipe.path(), win::file_generic_read, win::file_type_pipe},
        {pipe.path(), 0, win::file_type_pipe},
        {device, win::generic_read, win::file_type_char},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.text());
        auto type = pipe.bounded([&]() -> IoResult<std::uint32_t> {
            auto file =
                create_file(row.path, row.access, win::file_share_read | win::file_share_write,
                            win::open_existing, win::file_flag_backup_semantics);
            // The error is rewrapped as std::unexpected so that both returns match the lambda's
            // IoResult type.
            if (!file) {
                return std::unexpected(file.error());
            }
            return get_file_type(*file);
        });
        EXPECT_EQ(type, row.type);
    }
}

TEST(Files, ShareModesExcludeConflictingOpens) {
    TempFolder folder;
    folder.write("held.txt", "x");
    const WinPath path = folder.win("held.txt");
    // This reader shares only reading, so a second reader fits but a writer does not.
    auto reader = create_file(path, win::generic_read, win::file_share_read, win::open_existing, 0);
    ASSERT_OK(reader);
    EXPECT_OK(create_file(path, win::generic_read, win::file_share_all, win::open_existing, 0));
    auto writer = create_file(path, win::generic_write, win::file_share_all, win::open_existing, 0);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().code(), win::error_sharing_violation);
    // No one may delete or rename it while a handle without delete sharing is open.
    EXPECT_EQ(move_file_ex(path, folder.win("moved.txt"), 0).error().code(),
              win::error_sharing_violation);
    EXPECT_EQ(delete_file(path).error().code(), win::error_sharing_violation);
    // Closing the only handle that lacks delete sharing lets the move go through.
    reader->reset();
    EXPECT_OK(move_file_ex(path, folder.win("moved.txt"), 0));
}

TEST(Files, MoveReplacesOnlyWhenAsked) {
    TempFolder folder;
    folder.write("from.txt", "new");
    folder.write("to.txt", "old");
    // Flag 0 never replaces: the move fails and the target keeps its old content.
    EXPECT_EQ(move_file_ex(folder.win("from.txt"), folder.win("to.txt"), 0).error().code(),
              win::error_already_exists);
    EXPECT_EQ(folder.read("to.txt"), "old");
    EXPECT_OK(
        move_file_ex(folder.win("from.txt"), folder.win("to.txt"), win::movefile_replace_existing));
    EXPECT_EQ(folder.read("to.txt"), "new");
    EXPECT_FALSE(folder.exists("from.txt"));
}

TEST(Files, TruncatesThroughAllocationAndEndOfFile) {
    TempFolder folder;
    folder.write("t.txt", "0123456789");
    {
        auto file = create_file(folder.win("t.txt"), win::generic_write, 0, win::open_existing, 0);
        ASSERT_OK(file);
        // Setting the end of file to 4 keeps the first four bytes.
        ASSERT_OK(set_end_of_file(*file, 4));
    }
    EXPECT_EQ(folder.read("t.txt"), "0123");
    {
        auto file = create_file(folder.win("t.txt"), win::generic_write, 0, win::open_existing, 0);
        ASSERT_OK(file);
        // An allocation size of 0 also cuts the file, and the flush comes before the block closes
        // the handle.
        auto cut = set_allocation_size(*file, 0);
        if (!cut && cut.error().code() == 120) {
            GTEST_SKIP() << "Wine lacks SetFileInformationByHandle with FileAllocationInfo";
        }
        ASSERT_OK(cut);
        ASSERT_OK(flush_file_buffers(*file));
    }
    EXPECT_EQ(folder.read("t.txt"), "");
}

TEST(Files, CreatesEveryMissingFolder) {
    TempFolder folder;
    EXPECT_OK(create_directories(folder.win("a/b/c")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.host("a/b/c")));
    // A second call on the same existing tree succeeds, but a file standing in the path's place is
    // refused with error_already_exists.
    EXPECT_OK(create_directories(folder.win("a/b/c")));
    folder.write("a/file", "x");
    EXPECT_EQ(create_directories(folder.win("a/file")).error().code(), win::error_already_exists);
}

TEST(Files, FinalPathNamesTheItemWithTheVerbatimPrefix) {
    TempFolder folder;
    folder.write("Stored Case.txt", "x");
    auto file = create_file(folder.win("stored case.txt"), win::generic_read, win::file_share_all,
                            win::open_existing, 0);
    ASSERT_OK(file);
    char16_t small[4];
    // With a buffer too small, the call returns the size needed, here more than 4. With a buffer
    // of that size it returns the length written, which is less than needed.
    const std::uint32_t needed = get_final_path_name(*file, small);
    // The file was opened as "stored case.txt", but the name comes back in its stored case with
    // the verbatim prefix. Comparing the text() of both paths puts them in one form.
    const std::u16string expected = u"\\\\?\\" + folder.win("Stored Case.txt").units();
    ASSERT_GT(needed, 4u);
    std::u16string buffer(needed, u'\0');
    const std::uint32_t length = get_final_path_name(*file, buffer);
    ASSERT_LT(length, needed);
    buffer.resize(length);
    EXPECT_EQ(WinPath(buffer).text(), WinPath(expected).text());
}

TEST(Files, ReadsBackWhatWasWritten) {
    TempFolder folder;
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // i * 7 cast to char gives a varied byte pattern, so a read from the wrong offset would
        // not compare equal.
        content[i] = static_cast<char>(i * 7);
    }
    {
        auto file = create_file(folder.win("big.bin"), win::generic_write, 0, win::create_new, 0);
        ASSERT_OK(file);
        ASSERT_OK(write_all(*file, bytes_of(content)));
    }
    auto file = create_file(folder.win("big.bin"), win::generic_read, win::file_share_all,
                            win::open_existing, 0);
    ASSERT_OK(file);
    // Seeking to 10 first shows that read_to_end starts at the current position, not at the start
    // of the file.
    ASSERT_OK(set_file_pointer(*file, 10, SeekFrom::Begin));
    auto rest = read_to_end(*file);
    ASSERT_OK(rest);
    EXPECT_EQ(*rest, content.substr(10));
}

#ifndef _WIN32
// A writer that opens the file while the lease is held, without waiting for it: its open fails,
// and the kernel signals the lease's holder that it should give the lease up.
std::string writer_path;
// Stands in for the lease call. It sets the lease for real and, once a read lease is held, opens a
// writer without waiting, which must fail with EWOULDBLOCK while the lease stands.
int lease_met_by_a_writer(int fd, int type) {
    const int result = ::fcntl(fd, F_SETLEASE, type);
    if (result == 0 && type == F_RDLCK) {
        const int writer = ::open(writer_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(writer, -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    return result;
}
#endif

TEST(Files, AWriterMeetingTheLeaseNeitherEndsTheProgramNorWaitsOnIt) {
#ifdef _WIN32
    GTEST_SKIP() << "leases are the linux layer's";
#else
    TempFolder folder;
    folder.write("a.txt", "data");
    // Global so that the plain function above can reach it.
    writer_path = folder.host("a.txt").string();
    auto file = create_file(folder.win("a.txt"), win::generic_read, win::file_share_read,
                            win::open_existing, 0);
    ASSERT_OK(file);
    {
        // Within this scope every lease request goes through lease_met_by_a_writer, so a writer
        // meets the lease during refuse_open_writers itself.
        posix::HostCallOverride lease(&posix::HostCalls::set_lease, lease_met_by_a_writer);
        ASSERT_OK(refuse_open_writers(*file)); // the holder's signal would end this program
    }
    // Given up: the next writer opens at once.
    const int writer = ::open(writer_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0) << std::strerror(errno);
    ::close(writer);
#endif
}

} // namespace
} // namespace pellary
