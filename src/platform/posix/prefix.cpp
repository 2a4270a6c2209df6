// The prefix's drive table, and the mapping between Windows and host paths through it.
#include "platform/posix/prefix.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/folder_name_index.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellary::posix {
namespace {

// An unset variable and an empty one both give the fallback; for example HOME="" yields "/root".
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Creates each ancestor in turn, then the path itself. For "/a/b", the first search starts at
// index 1 and finds the slash at 2, giving "/a"; the next search finds none, so substr takes the
// whole path "/a/b" and the loop ends.
IoResult<void> make_dirs(const std::string& path) {
    std::string partial;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        // An existing entry (EEXIST) is passed over. An empty path makes nothing. An error names
        // the prefix that failed, not the whole path.
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(
                IoError::from_code(win_code_from_errno(errno, partial), "mkdir"));
        }
    }
    return {};
}

// An entry already at `link` is kept as it is, even a dangling link or one pointing elsewhere.
// EEXIST from a link made meanwhile also counts as success.
IoResult<void> make_link(const std::string& target, const std::string& link) {
    if (exists_no_follow(link)) {
        return {};
    }
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_code(win_code_from_errno(errno, link), "symlink"));
    }
    return {};
}

// Returns an empty string when resolution fails, for example for a dangling drive link;
// read_drive_table drops such entries.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

} // namespace

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists_no_follow(const std::string& host_path) {
    struct stat info {};
    return ::lstat(host_path.c_str(), &info) == 0;
}

// A non-empty PELLARY_PREFIX wins. Otherwise, with HOME=/home/u and XDG_DATA_HOME unset, the
// result is /home/u/.local/share/pellary/prefix.
std::string prefix_dir() {
    if (const char* explicit_prefix = std::getenv("PELLARY_PREFIX");
        explicit_prefix && *explicit_prefix) {
        return explicit_prefix;
    }
    const std::string home = env_or("HOME", "/root");
    return env_or("XDG_DATA_HOME", home + "/.local/share") + "/pellary/prefix";
}

std::string executable_dir() {
    char buffer[PATH_MAX];
    // readlink does not end the text with a NUL, so the returned length bounds the string; a
    // failure or an empty result gives an empty folder.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    std::string exe(buffer, static_cast<std::size_t>(length));
    return exe.substr(0, exe.find_last_of('/'));
}

IoResult<void> ensure_prefix(const StandInTools& tools) {
    const std::string prefix = prefix_dir();
    const std::string windows = prefix + "/drive_c/windows";
    const std::string powershell_dir = windows + "/System32/WindowsPowerShell/v1.0";
    if (auto made = make_dirs(prefix + "/dosdevices"); !made) {
        return made;
    }
    if (auto made = make_dirs(powershell_dir); !made) {
        return made;
    }
    // The relative target resolves from dosdevices/, so c: names prefix/drive_c and still works if
    // the prefix folder is moved. z: exposes the whole host root.
    if (auto linked = make_link("../drive_c", prefix + "/dosdevices/c:"); !linked) {
        return linked;
    }
    if (auto linked = make_link("/", prefix + "/dosdevices/z:"); !linked) {
        return linked;
    }
    const std::pair<std::string, std::string> stand_ins[] = {
        {tools.powershell, powershell_dir + "/powershell.exe"},
        {tools.explorer, windows + "/explorer.exe"},
    };
    for (const auto& [tool, link] : stand_ins) {
        if (!tool.empty() && exists_no_follow(tool)) {
            if (auto linked = make_link(tool, link); !linked) {
                return linked;
            }
        }
    }
    return {};
}

IoResult<std::string> host_path_of(const WinPath& path) {
    if (path.holds_nul()) {
        return std::unexpected(IoError::from_code(win::error_invalid_name, "CreateFileW"));
    }
    WinPath absolute = path;
    switch (path.prefix_kind()) {
    case PathPrefix::Unc:
    case PathPrefix::VerbatimUnc:
        return std::unexpected(IoError::from_code(win::error_bad_netpath, "CreateFileW"));
    case PathPrefix::DeviceNs:
    case PathPrefix::Verbatim:
        return std::unexpected(IoError::from_code(win::error_invalid_name, "CreateFileW"));
    case PathPrefix::VerbatimDisk:
        // Drops the four-unit verbatim prefix, so \\?\C:\x is handled as C:\x.
        absolute = WinPath(path.units().substr(4));
        break;
    case PathPrefix::Disk:
        // A drive-relative path such as C:foo is refused, not resolved against a per-drive current
        // folder.
        if (!path.has_root()) {
            return std::unexpected(IoError::from_code(win::error_invalid_name, "CreateFileW"));
        }
        break;
    case PathPrefix::None: {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            return std::unexpected(
                IoError::from_code(win_code_from_errno(errno), "GetCurrentDirectoryW"));
        }
        auto cwd = windows_path_of(buffer);
        if (!cwd) {
            return std::unexpected(
                IoError::from_code(win::error_path_not_found, "GetCurrentDirectoryW"));
        }
        // A relative path is joined to the Windows form of the host's current folder; a current
        // folder outside every drive fails.
        absolute = cwd->join(path);
        break;
    }
    }
    const std::string text = absolute.text();
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    // text[0] is the drive letter, lowercased, so C:\Users starts from prefix/dosdevices/c:. An
    // unmapped letter fails as path-not-found.
    std::string host = prefix_dir() + "/dosdevices/" + letter + ":";
    if (!exists_no_follow(host)) {
        return std::unexpected(IoError::from_code(win::error_path_not_found, "CreateFileW"));
    }
    // Resolve "." and ".." by name, as Windows does before it looks anything up.
    std::vector<std::string> names;
    // Index 3 skips "C:\". Using <= lets the last name, which has no separator after it, be read.
    // For example, C:\a\..\.\b gives the names ["b"], and a ".." at the root is dropped.
    std::size_t at = 3;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\\/", at), text.size());
        const std::string name = text.substr(at, end - at);
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        at = end + 1;
    }
    // Most paths name what exists in its stored case: one look-up then settles them all.
    std::string exact = host;
    for (const std::string& name : names) {
        exact += "/" + name;
    }
    // A single lstat accepts the path when every name is already spelt as stored.
    if (exists_no_follow(exact)) {
        return exact;
    }
    // A new item in an existing folder: only its own name needs looking for.
    if (!names.empty()) {
        // The parent is the exact path minus "/" and the last name. For C:\Docs\NEW.txt with Docs
        // existing as spelt, only NEW.txt is looked up in that folder.
        const std::string parent = exact.substr(0, exact.size() - names.back().size() - 1);
        if (exists_no_follow(parent)) {
            return parent + "/" + stored_name(parent, names.back());
        }
    }
    for (const std::string& name : names) {
        // Otherwise each level is looked up in turn. stored_name returns the name as given when no
        // entry matches, so names below a missing folder are appended unchanged.
        host += "/" + stored_name(host, name);
    }
    return host;
}

namespace {

struct Drive {
    char letter;
    std::string target; // the real host folder
};

// Only entries of the form letter-colon count, so ".", "..", and a leftover "c:.new" from
// set_drive_link are skipped. Each entry is resolved to its real folder, and the table keeps
// readdir's order.
std::vector<Drive> read_drive_table(const std::string& devices) {
    std::vector<Drive> drives;
    DIR* dir = ::opendir(devices.c_str());
    if (dir == nullptr) {
        return drives;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != 2 || name[1] != ':' ||
            !std::isalpha(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        std::string target = real_path(devices + "/" + name);
        if (!target.empty()) {
            drives.push_back({name[0], std::move(target)});
        }
    }
    ::closedir(dir);
    return drives;
}

// The drive table, read again whenever dosdevices/ has changed. Every path the program maps
// back (final paths, the current folder) needs it, so reading it each time would cost a
// dozen host calls per file moved. A table read within a second of the folder's last change
// is not kept: a change in the same clock tick would leave its time stamps as they were.
std::vector<Drive> drive_table() {
    struct Cache {
        std::string devices;
        struct stat folder {};
        std::vector<Drive> drives;
    };
    static std::mutex mutex;
    static std::optional<Cache> cache;
    const std::string devices = prefix_dir() + "/dosdevices";
    struct stat folder {};
    if (::stat(devices.c_str(), &folder) != 0) {
        return {};
    }
    // A link added, removed, or renamed inside dosdevices/ changes the folder's mtime and ctime. A
    // replaced folder has a different device or inode.
    auto same = [&](const struct stat& a) {
        return a.st_dev == folder.st_dev && a.st_ino == folder.st_ino &&
               a.st_mtim.tv_sec == folder.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == folder.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == folder.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == folder.st_ctim.tv_nsec;
    };
    {
        std::lock_guard lock(mutex);
        // The lock covers only the comparison and the copy. Two threads that both miss read the
        // folder separately, and the later store wins.
        if (cache && cache->devices == devices && same(cache->folder)) {
            return cache->drives;
        }
    }
    std::vector<Drive> drives = read_drive_table(devices);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With ctime at 100.x, a read at now=101.y is not kept, but one at 102.y is; this checks whole
    // seconds only.
    if (now.tv_sec > folder.st_ctim.tv_sec + 1) {
        std::lock_guard lock(mutex);
        cache = Cache{devices, folder, drives};
    }
    return drives;
}

} // namespace

namespace {

// True when every name in the text has a Windows name of its own (the slashes between them are
// no part of any name).
bool holds_windows_names(std::string_view host_text) {
    // "/" is not checked because it is the host separator, which windows_path_of turns into "\".
    return host_text.find('\\') == std::string_view::npos && is_valid_utf8(host_text);
}

} // namespace

std::optional<std::u16string> windows_name_of(std::string_view host_name) {
    if (!holds_windows_names(host_name)) {
        return std::nullopt;
    }
    return to_utf16(host_name);
}

std::optional<WinPath> windows_path_of(const std::string& host_path) {
    char best_letter = 0;
    std::string best_target;
    for (const Drive& drive : drive_table()) {
        const std::string& target = drive.target;
        // The "/" suffix keeps /p/drive_cc from matching the target /p/drive_c. A target of "/"
        // matches every path.
        if (target != "/" && !(host_path == target || host_path.starts_with(target + "/"))) {
            continue;
        }
        // The longest matching target wins. With c: at /p/drive_c and z: at /, the path
        // /p/drive_c/x maps to C:\x while /etc maps to Z:\etc. Among equal lengths, the earlier
        // table entry wins.
        if (best_letter == 0 || target.size() > best_target.size()) {
            best_letter = drive.letter;
            best_target = target;
        }
    }
    if (best_letter == 0) {
        return std::nullopt;
    }
    std::string rest = host_path.substr(best_target == "/" ? 0 : best_target.size());
    if (!holds_windows_names(rest)) {
        return std::nullopt;
    }
    std::string text(1, static_cast<char>(std::toupper(static_cast<unsigned char>(best_letter))));
    text += ":";
    for (char c : rest) {
        text.push_back(c == '/' ? '\\' : c);
    }
    // A path equal to the target gives only "C:", which becomes the drive root "C:\".
    if (text.size() == 2) {
        text += "\\";
    }
    return WinPath::from_utf8(text);
}

namespace {

// The host folder behind the drive of a path (relative paths: the current folder's drive).
std::optional<std::string> drive_target(const WinPath& path) {
    WinPath absolute = path;
    if (path.prefix_kind() == PathPrefix::None) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) {
            return std::nullopt;
        }
        // A current folder outside every drive yields an empty path, which the empty-text check
        // below rejects.
        absolute = windows_path_of(buffer).value_or(WinPath());
    } else if (path.prefix_kind() == PathPrefix::VerbatimDisk) {
        absolute = WinPath(path.units().substr(4));
    } else if (path.prefix_kind() != PathPrefix::Disk) {
        return std::nullopt;
    }
    const std::string text = absolute.text();
    if (text.empty()) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    for (const Drive& drive : drive_table()) {
        // Letters are compared case-insensitively, and the first matching table entry gives the
        // target.
        if (std::tolower(static_cast<unsigned char>(drive.letter)) == letter) {
            return drive.target;
        }
    }
    return std::nullopt;
}

} // namespace

bool same_volume(const WinPath& a, const WinPath& b) {
    // Two letters linked to the same real folder count as one volume. When the first path has no
    // drive, the answer is false, even if the second has none either.
    const auto first = drive_target(a);
    return first && first == drive_target(b);
}

IoResult<void> set_drive_link(char letter, const std::string& target) {
    const std::string link = prefix_dir() + "/dosdevices/" +
                             static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) +
                             ":";
    // The new link is made under a temporary name and then renamed over the old one, so a reader
    // sees either the old link or the new one, never no link. A leftover temporary is removed
    // first, and a failure there is ignored.
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), link.c_str()) != 0) {
        return std::unexpected(IoError::from_code(win_code_from_errno(errno, link), "symlink"));
    }
    return {};
}

IoResult<void> remove_drive_link(char letter) {
    const std::string link = prefix_dir() + "/dosdevices/" +
                             static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) +
                             ":";
    // A link that is already gone counts as removed.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_code(win_code_from_errno(errno, link), "unlink"));
    }
    return {};
}

} // namespace pellary::posix
