// The windows machine, under Wine: drive letters prepared by the prefix, volumes moved into
// them.
#include "machine.h"
#include "platform/files.h"
#include "platform/system_folders.h"
#include "platform/win_constants.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace pellary::psim {
namespace {

std::filesystem::path letter_folder(char letter) {
    const char name = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return psim_folder() / "letters" / std::string(1, name);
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

} // namespace pellary::psim
