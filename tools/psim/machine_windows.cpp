// The windows machine, under Wine: drive letters prepared by the prefix, volumes moved into
// them, and the system's handle table for the holders of a volume's files.
#include "machine.h"
#include "platform/files.h"
#include "platform/system_folders.h"
#include "platform/win32/windows_headers.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <winternl.h>

namespace pellary::psim {
namespace {

std::filesystem::path letter_folder(char letter) {
    const char name = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return psim_folder() / "letters" / std::string(1, name);
}

// SystemExtendedHandleInformation and one entry of its table, which the toolchain's headers lack.
constexpr auto extended_handle_information = static_cast<SYSTEM_INFORMATION_CLASS>(64);
struct HandleEntry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};
constexpr std::size_t handle_table_header = 2 * sizeof(ULONG_PTR);

// The open handles of every process, as the system lists them.
std::vector<HandleEntry> handle_table() {
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = NtQuerySystemInformation(
            extended_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004)) { // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status < 0) {
            return {};
        }
        break;
    }
    ULONG_PTR count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    count = std::min<ULONG_PTR>(count, (buffer.size() - handle_table_header) / sizeof(HandleEntry));
    std::vector<HandleEntry> entries(count);
    std::memcpy(entries.data(), buffer.data() + handle_table_header, count * sizeof(HandleEntry));
    return entries;
}

// The full path of an open file or folder, as the system names it: the same drive names both a
// volume's folder and the files in it.
std::optional<std::wstring> final_path(HANDLE file) {
    std::wstring path(1024, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0 || length >= path.size()) {
        return std::nullopt;
    }
    path.resize(length);
    return path;
}

} // namespace

std::filesystem::path psim_folder() {
    const WinPath windows = windows_dir();
    return std::filesystem::path(std::wstring(windows.units().begin(), windows.units().end())) /
           "psim";
}

IoResult<std::filesystem::path> host_path(const WinPath& path) {
    const std::u16string& units = path.units();
    return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

// Windows has no flock: the lock is the lock file opened without sharing, waited for while
// another run holds it.
IoResult<StateLock> lock_state() {
    const auto file = psim_folder() / "state.lock";
    const WinPath path(file.u16string());
    for (;;) {
        auto lock =
            create_file(path, win::generic_read | win::generic_write, 0, win::open_always, 0);
        if (lock || lock.error().code() != win::error_sharing_violation) {
            return lock;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A letter is free when it names no drive: the prefix's link of a letter whose folder is missing
// leads nowhere.
bool letter_taken(char letter) {
    std::error_code ignored;
    return std::filesystem::exists(std::wstring{static_cast<wchar_t>(letter), L':', L'\\'},
                                   ignored);
}

std::filesystem::path shown_files(char letter, const std::filesystem::path& /*files*/) {
    return letter_folder(letter);
}

void show_volume(char letter, const std::filesystem::path& files) {
    std::error_code ignored;
    std::filesystem::create_directories(letter_folder(letter).parent_path(), ignored);
    if (!std::filesystem::exists(letter_folder(letter), ignored)) {
        std::filesystem::rename(files, letter_folder(letter), ignored);
    }
}

void hide_volume(char letter, const std::filesystem::path& files) {
    std::error_code ignored;
    if (std::filesystem::exists(letter_folder(letter), ignored)) {
        // Only an empty placeholder can stand in the way: the files were all moved out.
        std::filesystem::remove(files, ignored);
        std::filesystem::rename(letter_folder(letter), files, ignored);
    }
}

// A process's open files and its working folder are handles of its own (Wine keeps the working
// folder open as Windows does), so the system's handle table shows both. Asking about another
// process's handle can block on Windows when it is a pipe with a read pending; the simulator
// runs only under Wine, where it does not.
bool files_held_open(const std::filesystem::path& files) {
    const OsHandle folder(CreateFileW(files.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    auto root = folder ? final_path(folder.get()) : std::nullopt;
    if (!root) {
        return false;
    }
    if (root->ends_with(L'\\')) {
        root->pop_back();
    }
    const DWORD self = GetCurrentProcessId();
    // The table lists each process's handles together.
    ULONG_PTR opened = self;
    OsHandle process;
    for (const HandleEntry& entry : handle_table()) {
        if (entry.process_id == self) {
            continue;
        }
        if (entry.process_id != opened) {
            opened = entry.process_id;
            process.reset(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(opened)));
        }
        HANDLE copy = nullptr;
        if (!process ||
            !DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(entry.handle),
                             GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        const OsHandle held(copy);
        if (GetFileType(held.get()) != FILE_TYPE_DISK) {
            continue;
        }
        const auto path = final_path(held.get());
        if (path && path->starts_with(*root) &&
            (path->size() == root->size() || (*path)[root->size()] == L'\\')) {
            return true;
        }
    }
    return false;
}

} // namespace pellary::psim
