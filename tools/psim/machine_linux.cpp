// The linux machine: the prefix's own drive links, and /proc and the loop devices for the holders
// of a volume's files.
#include "machine.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/prefix.h"
#include "platform/session_info.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/kcmp.h>
#include <optional>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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
// file and libraries so. Each line of the maps ends, after five fields, with the mapped file's
// resolved path (a newline in it shown as \012). Every thread of a process shares its memory,
// but one that has ended shows none: the answer is empty when no mapping at all is shown.
std::optional<bool> maps_into(const std::filesystem::path& maps, const std::string& folder) {
    std::string shown;
    for (const char c : folder) {
        shown += c == '\n' ? std::string("\\012") : std::string(1, c);
    }
    std::ifstream lines(maps);
    std::optional<bool> into;
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        for (int field = 0; field < 5 && !rest.empty(); ++field) {
            rest.remove_prefix(std::min(rest.find(' '), rest.size()));
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        }
        if (lies_in(rest, shown)) {
            return true;
        }
        into = false;
    }
    return into;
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

// Whether a thread's descriptors are still to be read: not when the kernel shows that it shares
// a table already read, nor when it refuses to compare them (it refuses to show them as well).
// Without kcmp, every table is read.
bool table_unread(const std::string& thread, const std::vector<std::string>& read) {
    return std::ranges::none_of(read, [&](const std::string& other) {
        const long order =
            ::syscall(SYS_kcmp, std::stol(thread), std::stol(other), KCMP_FILES, 0, 0);
        return order == 0 || (order < 0 && errno == EPERM);
    });
}

// Each thread has its own working folder and root once it has left its process's
// (unshare(CLONE_FS)), and its own descriptors once it has left its process's table
// (unshare(CLONE_FILES)); a process whose first thread has ended shows its descriptors, memory,
// working folder and root only under its other threads. So every thread is read, each table
// and the process's memory once.
bool process_holds(const std::filesystem::path& process, const std::string& folder) {
    std::vector<std::string> tables_read;
    bool memory_read = false;
    return any_entry(process / "task", [&](const std::filesystem::path& thread) {
        if (leads_into(thread / "cwd", folder) || leads_into(thread / "root", folder)) {
            return true;
        }
        const std::string id = thread.filename().string();
        if (table_unread(id, tables_read)) {
            tables_read.push_back(id);
            if (any_entry(thread / "fd", [&](const std::filesystem::path& descriptor) {
                    return leads_into(descriptor, folder);
                })) {
                return true;
            }
        }
        if (memory_read) {
            return false;
        }
        const auto mapped = maps_into(thread / "maps", folder);
        memory_read = mapped.has_value();
        return mapped.value_or(false);
    });
}

// A loop device holds its backing file from within the kernel, where no process shows it. Its
// backing_file names that file by its path as it is when read, with " (deleted)" after it once
// the file is unlinked, and a newline at the end.
bool backs_a_loop_device(const std::string& folder) {
    return any_entry("/sys/block", [&](const std::filesystem::path& device) {
        if (!device.filename().string().starts_with("loop")) {
            return false;
        }
        std::ifstream file(device / "loop" / "backing_file");
        std::string path{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (path.ends_with('\n')) {
            path.pop_back();
        }
        return lies_in(path, folder);
    });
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
// the volume it locks. A process that ends meanwhile, or is another user's, holds nothing.
bool files_held_open(const std::filesystem::path& files) {
    std::error_code error;
    const std::string folder = std::filesystem::canonical(files, error).string();
    if (error) {
        return false;
    }
    if (backs_a_loop_device(folder)) {
        return true;
    }
    const std::string self = std::to_string(current_process_id());
    return any_entry("/proc", [&](const std::filesystem::path& process) {
        const std::string id = process.filename().string();
        return is_process_id(id) && id != self && process_holds(process, folder);
    });
}

} // namespace pellary::psim
