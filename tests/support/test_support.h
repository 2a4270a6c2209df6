// Shared test helpers: a temporary folder (and, on linux, a prefix of its own), Windows paths
// into it, and assertions that print an error's text on failure.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellary::testing {

// A fresh folder for one test, removed afterwards. On linux it also gets a fresh prefix
// (PELLARY_PREFIX) with its C: and Z: drives, so tests never touch the user's.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder as a host path, and as the Windows path the program sees.
    [[nodiscard]] const std::filesystem::path& host() const { return host_; }
    [[nodiscard]] WinPath win() const;
    // A host path and a Windows path below the folder; `relative` uses forward slashes.
    [[nodiscard]] std::filesystem::path host(std::string_view relative) const;
    [[nodiscard]] WinPath win(std::string_view relative) const;

    void write(std::string_view relative, std::string_view content) const;
    [[nodiscard]] std::string read(std::string_view relative) const;
    [[nodiscard]] bool exists(std::string_view relative) const;

private:
    std::filesystem::path host_;
    std::string saved_prefix_;
    bool had_prefix_ = false;
};

// Whether a writer holds a pipe open, so that a read from it waits rather than ends. On windows
// the server's waiting instances always do.
enum class PipeWriter { None, Held };

// Something at a .vhdx path that is no file on a disk, for the life of the object, and that
// nobody ever writes to: on linux a FIFO in the folder, on windows a named pipe
// (\\.\pipe\pellary-test-....vhdx) with instances waiting for clients.
class PipeAtPath {
public:
    explicit PipeAtPath(const TempFolder& folder, PipeWriter writer = PipeWriter::None);
    ~PipeAtPath();
    PipeAtPath(const PipeAtPath&) = delete;
    PipeAtPath& operator=(const PipeAtPath&) = delete;

    [[nodiscard]] const WinPath& path() const { return path_; }

    // Runs `work` and answers its result. Work still running after `limit` fails the test;
    // the pipe's other end then comes and goes until the work ends, so that no test hangs.
    template <typename Work>
    auto bounded(Work&& work, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto running = std::async(std::launch::async, std::forward<Work>(work));
        if (running.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting on the pipe after " << limit.count() << " s";
            while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                release_waiters();
            }
        }
        return running.get();
    }

private:
    void release_waiters();

    WinPath path_;
#ifdef _WIN32
    std::vector<void*> instances_;
#else
    std::filesystem::path host_;
    int writer_ = -1;
#endif
};

// A folder below `folder` seen as the root of another volume, as an unlocked vault is: on linux
// the drive V: linked to it ("V:\"), on windows the folder itself with a trailing backslash
// (there it is the same volume, so moves into it are renames).
[[nodiscard]] WinPath volume_root(const TempFolder& folder, std::string_view relative);

// Every entry below a host folder: relative path (forward slashes) to content, "<folder>", "<link>"
// or, for a socket, named pipe or device node, "<special>".
[[nodiscard]] std::map<std::string, std::string> read_tree(const std::filesystem::path& root);

// A host file's bytes; empty when it cannot be read.
[[nodiscard]] std::string read_host_file(const std::filesystem::path& path);

// The Windows path of a host path (identity on windows; through the drive table on linux).
[[nodiscard]] WinPath win_path_of(const std::filesystem::path& host);

inline std::string error_text(const IoError& error) {
    return error.text();
}
template <typename E>
auto error_text(const E& error) -> decltype(error.message()) {
    return error.message();
}

template <typename T, typename E>
::testing::AssertionResult succeeded(const std::expected<T, E>& result) {
    if (result) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "failed: " << error_text(result.error());
}

// True when the windows build runs under Wine, which lacks a few Win32 behaviours.
[[nodiscard]] bool running_under_wine();

// The number of open descriptors (linux) or handles (windows) of this process.
[[nodiscard]] std::size_t open_handle_count();

#ifndef _WIN32
struct CommandResult {
    int exit_code = -1;
    std::string output; // standard output and error together
};

// Runs a host command line through the shell (linux only: host tools such as qemu-img).
[[nodiscard]] CommandResult run_command(const std::string& command);

// qemu-img's view of a VHDX file: `qemu-img check` must accept it (a test failure otherwise),
// and the answer is `qemu-img info`'s JSON text, empty when that fails.
[[nodiscard]] std::string checked_vhdx_info(const std::filesystem::path& image);

// What is neither a file nor a folder, made at a host path: a socket (left bound, nobody
// listening), a named pipe, or a character device node with the null device's numbers. False
// when the host refuses it (a device node needs privilege).
enum class SpecialKind { Socket, NamedPipe, Device };
[[nodiscard]] bool make_special(const std::filesystem::path& path, SpecialKind kind);
#endif

} // namespace pellary::testing

#define EXPECT_OK(expr) EXPECT_TRUE(::pellary::testing::succeeded(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::pellary::testing::succeeded(expr))
