/*
 * Tests how File Explorer is started for a vault folder: the command line's quoting, the program's
 * place under the Windows folder, a launch that neither waits for Explorer nor leaves an unreaped
 * child, and the text shown when Explorer is missing.
 */
#include "fakes.h"
#include "lib/explorer_opener.h"
#include "lib/folder_reveal.h"
#include "platform/system_folders.h"
#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#ifndef _WIN32
#include "platform/posix/prefix.h"

#include <unistd.h>
#endif

namespace pellary {
namespace {

// A folder is quoted only when it has a space, a tab or no text at all. A trailing backslash
// inside quotes is doubled, so "C:\My Vault\" ends as \\" and the closing quote is not escaped.
TEST(ExplorerOpener, CommandLineQuotesOnlyWhatNeedsIt) {
    const WinPath program(u"C:\\Windows\\explorer.exe");
    const std::pair<const char16_t*, const char16_t*> rows[] = {
        {u"E:\\", u"\"C:\\Windows\\explorer.exe\" E:\\"},
        {u"C:\\My Vault", u"\"C:\\Windows\\explorer.exe\" \"C:\\My Vault\""},
        {u"C:\\My Vault\\", u"\"C:\\Windows\\explorer.exe\" \"C:\\My Vault\\\\\""},
        {u"C:\\Tab\there", u"\"C:\\Windows\\explorer.exe\" \"C:\\Tab\there\""},
        {u"", u"\"C:\\Windows\\explorer.exe\" \"\""},
    };
    for (const auto& [folder, line] : rows) {
        EXPECT_EQ(WinPath(explorer_command_line(program, WinPath(folder))).text(),
                  WinPath(line).text());
    }
    EXPECT_EQ(explorer_program().text(), windows_dir().join(u"explorer.exe").text());
}

#ifndef _WIN32
// Reads the first four fields of each /proc/<pid>/stat (pid, name, state, parent pid). An entry
// without a readable stat fails the extraction and is skipped; a child of this process in state Z
// has ended but has not been reaped.
bool has_zombie_child() {
    const std::string own = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && parent == own && state == "Z") {
            return true;
        }
    }
    return false;
}

// Explorer is replaced by a shell script that writes its first argument to a file and sleeps one
// second.
TEST(ExplorerOpener, StartsExplorerWithoutWaitingAndLeavesNoZombie) {
    testing::TempFolder folder;
    const auto explorer =
        std::filesystem::path(posix::prefix_dir()) / "drive_c/windows/explorer.exe";
    std::filesystem::remove(explorer);
    const auto record = folder.host("argument.txt");
    {
        std::ofstream script(explorer);
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\nsleep 1\n";
    }
    std::filesystem::permissions(explorer, std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_OK(open_in_explorer(WinPath(u"E:\\My Vault")));
    // Returning in under 900 ms shows the launch does not wait for the script's one-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // Polls for up to 100 × 20 ms = 2 s for the script to have written its argument.
    for (int i = 0; i < 100 && !folder.exists("argument.txt"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the child has ended by now
    EXPECT_EQ(folder.read("argument.txt"), "E:\\My Vault");
    // The child has ended by now, so no zombie means the launcher reaped it.
    EXPECT_FALSE(has_zombie_child());
}

// With explorer.exe deleted the launch fails, and reveal_folder stores the system's message, with
// its code, as the snapshot's error.
TEST(ExplorerOpener, AMissingExplorerIsShownAsTheSystemError) {
    testing::TempFolder folder;
    std::filesystem::remove(std::filesystem::path(posix::prefix_dir()) /
                            "drive_c/windows/explorer.exe");
    VaultController controller(std::nullopt, nullptr, std::make_shared<ExplorerOpener>());
    reveal_folder(controller, WinPath(u"E:\\"));
    EXPECT_EQ(
        controller.build_snapshot().error,
        "Pellary is unlocked, but File Explorer could not open it: The system cannot find the file "
        "specified. (os error 2)");
}
#endif

} // namespace
} // namespace pellary
