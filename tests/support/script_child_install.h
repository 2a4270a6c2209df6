// Installs pellary-script-child as <temp>/windows/System32/WindowsPowerShell/v1.0/powershell.exe,
// where the runner looks for Windows PowerShell when <temp>/windows is its Windows directory.
// The child reads its scenario from <temp>/windows/scenario.json.
// Also: whether a child process is gone.
#pragma once

#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"
#else
#include "platform/posix/prefix.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#endif

namespace pellary::testing {

inline std::filesystem::path test_program_folder() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#else
    return posix::executable_dir();
#endif
}

struct ScriptChild {
    WinPath windows_dir;
    WinPath program;
};

inline ScriptChild install_script_child(const TempFolder& temp) {
    const auto folder = temp.host("windows/System32/WindowsPowerShell/v1.0");
    std::filesystem::create_directories(folder);
#ifdef _WIN32
    std::filesystem::copy_file(test_program_folder() / "pellary-script-child.exe",
                               folder / "powershell.exe");
#else
    std::filesystem::create_symlink(test_program_folder() / "pellary-script-child",
                                    folder / "powershell.exe");
#endif
    return {temp.win("windows"),
            temp.win("windows/System32/WindowsPowerShell/v1.0/powershell.exe")};
}

// The process has ended and left nothing behind: on linux, not even a zombie.
inline bool process_gone(std::uint32_t pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// The process has ended; on linux one that is not our child may wait as a zombie for a parent
// that is not us. A process just killed takes a moment to end, so this waits up to a second.
inline bool process_ended(std::uint32_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (process_gone(pid)) {
            return true;
        }
#ifndef _WIN32
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() &&
            (line[name_end + 2] == 'Z' || line[name_end + 2] == 'X')) {
            return true;
        }
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace pellary::testing
