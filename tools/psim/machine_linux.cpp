// The linux machine: the prefix's own drive links.
#include "machine.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/prefix.h"

#include <cctype>

namespace pellary::psim {
namespace {

std::filesystem::path drive_link(char letter) {
    const char name = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return std::filesystem::path(posix::prefix_dir()) / "dosdevices" / (std::string(1, name) + ":");
}

} // namespace

std::filesystem::path psim_folder() {
    return std::filesystem::path(posix::prefix_dir()) / "psim";
}

IoResult<std::filesystem::path> host_path(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    return std::filesystem::path(*host);
}

IoResult<StateLock> lock_state() {
    return posix::lock_file((psim_folder() / "state.lock").string());
}

bool letter_taken(char letter) {
    std::error_code ignored;
    return std::filesystem::is_symlink(drive_link(letter), ignored);
}

std::filesystem::path shown_files(char /*letter*/, const std::filesystem::path& files) {
    return files;
}

void show_volume(char letter, const std::filesystem::path& files) {
    (void)posix::set_drive_link(letter, files.string());
}

void hide_volume(char letter, const std::filesystem::path& /*files*/) {
    (void)posix::remove_drive_link(letter);
}

} // namespace pellary::psim
