// The linux machine: the prefix's own drive links, and /proc for the holders of a volume's files.
#include "machine.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/prefix.h"
#include "platform/session_info.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <string_view>

namespace pellary::psim {
namespace {

std::filesystem::path drive_link(char letter) {
    const char name = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return std::filesystem::path(posix::prefix_dir()) / "dosdevices" / (std::string(1, name) + ":");
}

bool lies_in(std::string_view path, std::string_view folder) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The kernel shows where a descriptor or a working folder leads with every link resolved, so a
// file reached through a drive letter shows under the volume's own folder.
bool leads_into(const std::filesystem::path& link, const std::string& folder) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(link, error).string();
    return !error && lies_in(target, folder);
}

// A mapped file stays held once its descriptor is closed, and a running program holds its own
// file and libraries so. Each line of the process's maps ends, after five fields, with the
// mapped file's resolved path (a newline in it shown as \012).
bool maps_into(const std::filesystem::path& maps, const std::string& folder) {
    std::string shown;
    for (const char c : folder) {
        shown += c == '\n' ? std::string("\\012") : std::string(1, c);
    }
    std::ifstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        for (int field = 0; field < 5 && !rest.empty(); ++field) {
            rest.remove_prefix(std::min(rest.find(' '), rest.size()));
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        }
        if (lies_in(rest, shown)) {
            return true;
        }
    }
    return false;
}

// Whether an entry of the folder passes `test`. Entries vanish while they are read (processes
// end): an error ends the listing quietly.
bool any_entry(const std::filesystem::path& folder,
               const std::function<bool(const std::filesystem::path&)>& test) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (test(entry->path())) {
            return true;
        }
    }
    return false;
}

bool is_process_id(const std::string& name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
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

// The simulator's own run is skipped: the runner starts it in System32, and it holds nothing in
// the volume it locks. A process that ends meanwhile, or is another user's, holds nothing. Each
// thread may have a working folder of its own (unshare(CLONE_FS)): every thread's is read.
bool files_held_open(const std::filesystem::path& files) {
    std::error_code error;
    const std::string folder = std::filesystem::canonical(files, error).string();
    if (error) {
        return false;
    }
    const std::string self = std::to_string(current_process_id());
    return any_entry("/proc", [&](const std::filesystem::path& process) {
        const std::string id = process.filename().string();
        if (!is_process_id(id) || id == self) {
            return false;
        }
        return any_entry(process / "task",
                         [&](const std::filesystem::path& thread) {
                             return leads_into(thread / "cwd", folder);
                         }) ||
               any_entry(process / "fd",
                         [&](const std::filesystem::path& descriptor) {
                             return leads_into(descriptor, folder);
                         }) ||
               maps_into(process / "maps", folder);
    });
}

} // namespace pellary::psim
