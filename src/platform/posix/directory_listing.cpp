// Folder listings over opendir and readdir; each entry is looked at with lstat so that it reads
// as FindFirstFileExW would show it. An entry whose host name has no Windows name fails the
// listing with a text naming its host path, rather than read as another entry's name.
#include "platform/directory_listing.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"
#include "platform/posix/stored_attributes.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace pellary {
namespace {

using posix::host_calls;

bool is_folder(const std::string& host) {
    struct stat info {};
    return ::stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A host path without the prefix's drive links: the real path of the nearest folder on it that
// exists, and the rest as it is.
std::string real_host_path(std::string path) {
    std::string rest;
    char real[PATH_MAX];
    for (;;) {
        if (::realpath(path.c_str(), real) != nullptr) {
            return real + rest;
        }
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return path + rest;
        }
        rest.insert(0, path, slash);
        path.resize(slash);
    }
}

// An entry's host path as the refusal of its name shows it: its folder's real host path and the
// name as text.
std::string shown_host_path(const std::string& folder, std::string_view name) {
    return real_host_path(folder) + "/" + to_utf8_lossy(to_utf16(name));
}

IoResult<FindData> entry_at(const std::string& host, std::string_view name, const char* operation) {
    auto windows_name = posix::windows_name_of(name);
    if (!windows_name) {
        return std::unexpected(unholdable_name_error(
            shown_host_path(host.substr(0, host.size() - name.size() - 1), name)));
    }
    struct stat info {};
    if (host_calls().lstat(host.c_str(), &info) != 0) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(errno, host), operation));
    }
    FindData entry;
    const bool link = S_ISLNK(info.st_mode);
    entry.attributes = posix::attributes_of(info, link && is_folder(host),
                                            link ? 0 : posix::stored_attributes_at(host));
    entry.reparse_tag = posix::reparse_tag_of(info.st_mode);
    entry.name = std::move(*windows_name);
    return entry;
}

} // namespace

void FindHandleTraits::close(Native native) {
    const int saved = errno;
    ::closedir(static_cast<DIR*>(native));
    errno = saved;
}

IoResult<DirectoryListing> DirectoryListing::open(const WinPath& folder) {
    auto host = posix::host_path_of(folder);
    if (!host) {
        return std::unexpected(IoError::from_code(host.error().code(), "FindFirstFileExW"));
    }
    DIR* dir = host_calls().opendir(host->c_str());
    if (dir == nullptr) {
        // Windows lists "folder\*": a missing folder, or a file, is a path not found.
        const std::uint32_t code = errno == ENOTDIR || errno == ENOENT
                                       ? win::error_path_not_found
                                       : posix::win_code_from_errno(errno, *host);
        return std::unexpected(IoError::from_code(code, "FindFirstFileExW"));
    }
    DirectoryListing listing;
    listing.handle_.reset(dir);
    listing.folder_ = *host;
    return listing;
}

IoResult<std::optional<FindData>> DirectoryListing::next() {
    errno = 0;
    dirent* entry = host_calls().readdir(static_cast<DIR*>(handle_.get()));
    if (entry == nullptr) {
        if (errno != 0) {
            return std::unexpected(
                IoError::from_code(posix::win_code_from_errno(errno), "FindNextFileW"));
        }
        return std::optional<FindData>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
        FindData dot;
        dot.attributes = win::file_attribute_directory;
        dot.name = to_utf16(name);
        return dot;
    }
    auto found = entry_at(folder_ + "/" + std::string(name), name, "FindNextFileW");
    if (!found) {
        return std::unexpected(found.error());
    }
    return std::optional<FindData>(std::move(*found));
}

IoResult<void> check_windows_name(const WinPath& folder, std::u16string_view name) {
    if (windows_can_hold(name)) {
        return {};
    }
    auto host = posix::host_path_of(folder);
    const std::string shown = host ? shown_host_path(*host, to_utf8_lossy(name))
                                   : folder.text() + "\\" + to_utf8_lossy(name);
    return std::unexpected(unholdable_name_error(shown));
}

IoResult<FindData> find_entry(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(IoError::from_code(host.error().code(), "FindFirstFileExW"));
    }
    // The name as stored, which may differ in case from the one asked for.
    return entry_at(*host, host->substr(host->find_last_of('/') + 1), "FindFirstFileExW");
}

} // namespace pellary
