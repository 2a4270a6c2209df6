// Files and folders emulated over the prefix's host folders. It cannot keep other processes out
// through share modes, keep a creation time, or delete through a handle; see the quirks below.
#include "platform/files.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/host_time.h"
#include "platform/posix/prefix.h"
#include "platform/posix/stored_attributes.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pellary {
namespace {

using posix::host_calls;
using posix::win_code_from_errno;

// The host path, when known, lets ENOENT become path not found when a folder on the way is
// missing, and file not found otherwise.
IoError os_error(const char* operation, int error, const std::string& host_path = {}) {
    return IoError::from_code(win_code_from_errno(error, host_path), operation);
}

// The host has no share modes. This table of the handles this process holds stands in for
// them, so that two of our own handles exclude each other as they would on Windows. Other
// processes are not excluded.
struct OpenEntry {
    // Device and inode identify the file however it was reached, so handles opened through
    // different paths or links to one file are still compared.
    dev_t device;
    ino_t inode;
    // The descriptor the entry belongs to; closing it removes the entry.
    int fd;
    // Access and share masks exactly as create_file was given them.
    std::uint32_t access;
    std::uint32_t share;
};

// Every read and change of open_entries takes this mutex.
std::mutex open_entries_mutex;
std::vector<OpenEntry> open_entries;

// Counts as read, write and delete access in the three helpers below.
constexpr std::uint32_t generic_all = 0x10000000;

bool wants_read(std::uint32_t access) {
    return (access & (win::generic_read | win::file_read_data | generic_all)) != 0;
}
bool wants_write(std::uint32_t access) {
    return (access &
            (win::generic_write | win::file_write_data | win::file_append_data | generic_all)) != 0;
}
bool wants_delete(std::uint32_t access) {
    return (access & (win::delete_access | generic_all)) != 0;
}

// The check runs both ways: the new access must be allowed by the held handle's share mask, and
// the held access by the new share mask. For example, a handle held with read access and share
// read only refuses a new write request, and also a new read request whose share mask lacks read.
bool conflicts(const OpenEntry& held, std::uint32_t access, std::uint32_t share) {
    return (wants_read(access) && !(held.share & win::file_share_read)) ||
           (wants_write(access) && !(held.share & win::file_share_write)) ||
           (wants_delete(access) && !(held.share & win::file_share_delete)) ||
           (wants_read(held.access) && !(share & win::file_share_read)) ||
           (wants_write(held.access) && !(share & win::file_share_write)) ||
           (wants_delete(held.access) && !(share & win::file_share_delete));
}

// True when no entry for the same device and inode conflicts; a file with no entries is always
// shared.
bool shared_with_us(const struct stat& info, std::uint32_t access, std::uint32_t share) {
    std::lock_guard lock(open_entries_mutex);
    return std::none_of(open_entries.begin(), open_entries.end(), [&](const OpenEntry& held) {
        return held.device == info.st_dev && held.inode == info.st_ino &&
               conflicts(held, access, share);
    });
}

// Deleting or renaming needs delete access that every open handle must share.
IoResult<void> check_deletable(const std::string& host, const char* operation) {
    // lstat looks at a link itself, not its target; a path that cannot be looked at passes,
    // leaving the caller's own call to report the error. With file_share_all as the share mask,
    // only a held handle's share mask can refuse.
    struct stat info {};
    if (host_calls().lstat(host.c_str(), &info) == 0 &&
        !shared_with_us(info, win::delete_access, win::file_share_all)) {
        return std::unexpected(IoError::from_code(win::error_sharing_violation, operation));
    }
    return {};
}

// robust_open: retries on EINTR, never hands out descriptors 0 to 2, always close-on-exec.
int robust_open(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = host_calls().open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    // A descriptor from 0 to 2 is duplicated to the lowest free number from 3 up and the low one
    // closed; errno from the duplication is kept across close, so a failed move returns -1 with
    // its reason.
    if (fd >= 0 && fd <= 2) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = moved;
    }
    return fd;
}

bool is_folder(const std::string& host) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void forget_open_entry(int fd) {
    std::lock_guard lock(open_entries_mutex);
    // Removes every entry with this number, whatever file it was for.
    std::erase_if(open_entries, [fd](const OpenEntry& entry) { return entry.fd == fd; });
}

} // namespace

// Every descriptor closes here, files, pipes and the file lock alike; only files have an entry
// in the share-mode table, but a descriptor's number is reused, so none may leave one behind.
void OsHandleTraits::close(Native fd) {
    const int saved = errno;
    // The entry goes before the descriptor closes: once closed, another thread could get the same
    // number from create_file, and its new entry would be erased. errno is restored so closing
    // from a destructor does not change the error a caller is about to read.
    forget_open_entry(fd);
    host_calls().close(fd);
    errno = saved;
}

IoResult<void> close_file(File file) {
    // release leaves the File empty, so its destructor will not close the number a second time;
    // the entry goes first for the same reason as in OsHandleTraits::close.
    const int fd = file.release();
    forget_open_entry(fd);
    // The descriptor is released even when close reports an error; EINTR loses no data.
    if (host_calls().close(fd) != 0 && errno != EINTR) {
        return std::unexpected(os_error("CloseHandle", errno));
    }
    return {};
}

IoResult<File> create_file(const WinPath& path, std::uint32_t access, std::uint32_t share,
                           std::uint32_t disposition, std::uint32_t flags) {
    auto host_result = posix::host_path_of(path);
    if (!host_result) {
        return std::unexpected(host_result.error());
    }
    const std::string& host = *host_result;
    // With the reparse-point flag a link is opened as itself; backup semantics is what lets a
    // folder be opened at all.
    const bool open_link_itself = (flags & win::file_flag_open_reparse_point) != 0;
    const bool backup_semantics = (flags & win::file_flag_backup_semantics) != 0;

    struct stat info {};
    // lstat sees the entry itself; when a link is followed, stat then replaces info with its
    // target's, so the folder test and share check below see the target.
    const bool exists = host_calls().lstat(host.c_str(), &info) == 0;
    const bool is_link = exists && S_ISLNK(info.st_mode);
    const bool follows_link = is_link && !open_link_itself;
    if (follows_link && ::stat(host.c_str(), &info) != 0) {
        return std::unexpected(os_error("CreateFileW", errno, host)); // a dangling link
    }
    // A link opened as itself still counts as a folder when its target is one.
    const bool folder =
        exists && (S_ISDIR(info.st_mode) || (is_link && open_link_itself && is_folder(host)));
    // A socket, named pipe or device node reads as a reparse point, as such items do on Windows,
    // and is opened as one: itself, never for its data (a named pipe's comes only from its
    // writer, a device's may never end).
    const bool reparse_point_itself =
        exists && open_link_itself && posix::reparse_tag_of(info.st_mode) != 0;

    // create_new refuses any existing entry, including a dangling link opened as itself.
    if (exists && disposition == win::create_new) {
        return std::unexpected(IoError::from_code(win::error_file_exists, "CreateFileW"));
    }
    // A missing item is reported through the host path, so a missing folder on the way gives path
    // not found.
    if (!exists && (disposition == win::open_existing || disposition == win::truncate_existing)) {
        return std::unexpected(os_error("CreateFileW", ENOENT, host));
    }
    // Windows opens a folder only with backup semantics, and never truncates or creates one.
    if (folder && (!backup_semantics || disposition == win::create_always ||
                   disposition == win::truncate_existing)) {
        return std::unexpected(IoError::from_code(win::error_access_denied, "CreateFileW"));
    }
    // Only handles this process holds are checked, against the file just looked up.
    if (exists && !shared_with_us(info, access, share)) {
        return std::unexpected(IoError::from_code(win::error_sharing_violation, "CreateFileW"));
    }

    int open_flags = 0;
    if (reparse_point_itself) {
        open_flags = O_PATH | O_NOFOLLOW; // the link itself, as a reparse point is opened
    } else if (folder) {
        open_flags = O_RDONLY | O_DIRECTORY;
    } else {
        const bool read = wants_read(access);
        const bool write = wants_write(access);
        // Read and write together give O_RDWR, either alone its own mode, and neither gives
        // O_PATH, which opens the file without data access.
        open_flags = read && write ? O_RDWR : write ? O_WRONLY : read ? O_RDONLY : O_PATH;
        // open_existing and any other disposition add no creation flags and open only what exists.
        switch (disposition) {
        case win::create_new:
            open_flags |= O_CREAT | O_EXCL;
            break;
        case win::create_always:
            open_flags |= O_CREAT | O_TRUNC;
            break;
        case win::open_always:
            open_flags |= O_CREAT;
            break;
        case win::truncate_existing:
            open_flags |= O_TRUNC;
            break;
        default:
            break;
        }
        // open ignores O_CREAT and O_TRUNC alongside O_PATH, so a real mode is chosen: truncating
        // needs write, so O_WRONLY, while creating alone gets O_RDONLY. For example, access 0 with
        // open_always becomes O_RDONLY | O_CREAT.
        if ((open_flags & O_PATH) && (open_flags & (O_CREAT | O_TRUNC))) {
            open_flags = (open_flags & ~O_PATH) | (open_flags & O_TRUNC ? O_WRONLY : O_RDONLY);
        }
        if (open_link_itself) {
            open_flags |= O_NOFOLLOW; // a link made since the look-up is refused, not followed
        }
    }
    // Opening a FIFO waits for its other end; on Windows opening a pipe never waits. The
    // descriptor blocks again once open, as a handle opened for synchronous work does.
    const int fd = robust_open(host, open_flags | O_NONBLOCK, 0644);
    // EEXIST comes from O_CREAT | O_EXCL when the item appeared after the look-up above.
    if (fd < 0) {
        if (errno == EEXIST) {
            return std::unexpected(IoError::from_code(win::error_file_exists, "CreateFileW"));
        }
        return std::unexpected(os_error("CreateFileW", errno, host));
    }
    // From here the File owns the descriptor, so every early return closes it.
    File file(fd);
    // O_NONBLOCK is cleared again only on descriptors that are not O_PATH ones.
    if (const int status = ::fcntl(fd, F_GETFL);
        status < 0 || ((status & O_PATH) == 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        return std::unexpected(os_error("CreateFileW", errno));
    }
    struct stat opened {};
    // The entry is keyed on what was actually opened, which for a newly created file is known only
    // now.
    if (host_calls().fstat(fd, &opened) != 0) {
        return std::unexpected(os_error("CreateFileW", errno));
    }
    std::lock_guard lock(open_entries_mutex);
    open_entries.push_back({opened.st_dev, opened.st_ino, fd, access, share});
    return file;
}

IoResult<std::size_t> read_file(const File& file, std::span<std::byte> buffer) {
    ssize_t count;
    do {
        // A short count is returned as it is; 0 means the end of the file or an empty buffer.
        count = host_calls().read(file.get(), buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return std::unexpected(os_error("ReadFile", errno));
    }
    return static_cast<std::size_t>(count);
}

IoResult<std::size_t> write_file(const File& file, std::span<const std::byte> bytes) {
    ssize_t count;
    do {
        // Writes once, retrying only on EINTR; a short count is left to the caller.
        count = host_calls().write(file.get(), bytes.data(), bytes.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        return std::unexpected(os_error("WriteFile", errno));
    }
    return static_cast<std::size_t>(count);
}

IoResult<std::uint64_t> set_file_pointer(const File& file, std::int64_t distance, SeekFrom from) {
    // lseek refuses a position before the start with EINVAL, which becomes invalid parameter.
    const int whence = from == SeekFrom::Begin     ? SEEK_SET
                       : from == SeekFrom::Current ? SEEK_CUR
                                                   : SEEK_END;
    const off_t position = ::lseek(file.get(), distance, whence);
    if (position < 0) {
        return std::unexpected(os_error("SetFilePointerEx", errno));
    }
    return static_cast<std::uint64_t>(position);
}

IoResult<void> flush_file_buffers(const File& file) {
    if (host_calls().fsync(file.get()) != 0) {
        return std::unexpected(os_error("FlushFileBuffers", errno));
    }
    return {};
}

IoResult<void> set_allocation_size(const File& file, std::uint64_t size) {
    // The host has no separate allocation size; shrinking the allocation below the end of the
    // file truncates it on Windows, and growing it changes nothing visible.
    struct stat info {};
    if (host_calls().fstat(file.get(), &info) != 0) {
        return std::unexpected(os_error("SetFileInformationByHandle", errno));
    }
    // For example, a 100-byte file given size 40 is cut to 40 bytes, while size 200 leaves it as
    // it was.
    if (static_cast<std::uint64_t>(info.st_size) > size &&
        host_calls().ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(os_error("SetFileInformationByHandle", errno));
    }
    return {};
}

IoResult<void> set_end_of_file(const File& file, std::uint64_t size) {
    // ftruncate both grows and shrinks; added bytes read as zero.
    if (host_calls().ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(os_error("SetFileInformationByHandle", errno));
    }
    return {};
}

IoResult<void> rename_by_handle(const File& file, const WinPath& target, ReplaceExisting replace) {
    auto to = posix::host_path_of(target);
    if (!to) {
        return std::unexpected(to.error());
    }
    // The source is wherever the descriptor's file stands now, taken from its path.
    const std::string from = posix::descriptor_path(file.get());
    // If that path maps to no Windows path, an empty WinPath takes part in the volume comparison.
    if (!posix::same_volume(posix::windows_path_of(from).value_or(WinPath()), target)) {
        return std::unexpected(
            IoError::from_code(win::error_not_same_device, "SetFileInformationByHandle"));
    }
    // Without replacing, rename_noreplace lets the host refuse an existing target, which becomes
    // already exists.
    const auto rename =
        replace == ReplaceExisting::Yes ? host_calls().rename : host_calls().rename_noreplace;
    if (from.empty() || rename(from.c_str(), to->c_str()) != 0) {
        if (!from.empty() && errno == EEXIST) {
            return std::unexpected(
                IoError::from_code(win::error_already_exists, "SetFileInformationByHandle"));
        }
        // A descriptor with no path is reported as EBADF, invalid handle; other errors are mapped
        // against the target path.
        return std::unexpected(
            os_error("SetFileInformationByHandle", from.empty() ? EBADF : errno, *to));
    }
    return {};
}

IoResult<FileInformation> get_file_information(const File& file) {
    struct stat info {};
    if (host_calls().fstat(file.get(), &info) != 0) {
        return std::unexpected(os_error("GetFileInformationByHandle", errno));
    }
    FileInformation result;
    // Attributes come from the mode, whether a link points to a folder, and the stored bits, which
    // are not read for a link.
    result.attributes = posix::attributes_of(
        info, S_ISLNK(info.st_mode) && is_folder(posix::descriptor_path(file.get())),
        S_ISLNK(info.st_mode) ? 0 : posix::stored_attributes(file.get()));
    // Only a regular file has a size here; folders, links, pipes and devices report 0.
    result.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    // The device number is cut to 32 bits for the serial, and the inode serves as the file index.
    result.volume_serial = static_cast<std::uint32_t>(info.st_dev);
    result.file_index = info.st_ino;
    result.link_count = static_cast<std::uint32_t>(info.st_nlink);
    // The host keeps no creation time in struct stat: a time set through SetFileTime is kept
    // beside the file, else the change time stands in for it.
    result.creation_time =
        (S_ISLNK(info.st_mode) ? std::nullopt : posix::stored_creation_time(file.get()))
            .value_or(posix::filetime_of(info.st_ctim));
    result.last_access_time = posix::filetime_of(info.st_atim);
    result.last_write_time = posix::filetime_of(info.st_mtim);
    return result;
}

IoResult<FileBasicInfo> get_file_basic_info(const File& file) {
    // The fields come from get_file_information, and a second fstat supplies the change time.
    auto information = get_file_information(file);
    if (!information) {
        return std::unexpected(information.error());
    }
    struct stat info {};
    if (host_calls().fstat(file.get(), &info) != 0) {
        return std::unexpected(os_error("GetFileInformationByHandleEx", errno));
    }
    return FileBasicInfo{.creation_time = information->creation_time,
                         .last_access_time = information->last_access_time,
                         .last_write_time = information->last_write_time,
                         .change_time = posix::filetime_of(info.st_ctim),
                         .attributes = information->attributes};
}

IoResult<std::uint32_t> get_file_type(const File& file) {
    struct stat info {};
    if (host_calls().fstat(file.get(), &info) != 0) {
        return std::unexpected(os_error("GetFileType", errno));
    }
    // A link counts as a disk file, sockets count with FIFOs as pipes, and a block device falls to
    // unknown.
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
        return win::file_type_disk;
    }
    if (S_ISCHR(info.st_mode)) {
        return win::file_type_char;
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        return win::file_type_pipe;
    }
    return win::file_type_unknown;
}

// The tag comes from the mode alone; a descriptor opened with O_PATH | O_NOFOLLOW sees a link or
// special file itself.
IoResult<std::uint32_t> get_reparse_tag(const File& file) {
    struct stat info {};
    if (host_calls().fstat(file.get(), &info) != 0) {
        return std::unexpected(os_error("GetFileInformationByHandleEx", errno));
    }
    return posix::reparse_tag_of(info.st_mode);
}

std::uint32_t get_final_path_name(const File& file, std::span<char16_t> buffer) {
    const std::string host = posix::descriptor_path(file.get());
    // A descriptor with no path fails with errno set to EBADF; a path outside the prefix fails
    // without this function setting errno.
    if (host.empty()) {
        errno = EBADF;
        return 0;
    }
    auto path = posix::windows_path_of(host);
    if (!path) {
        return 0;
    }
    const std::u16string final_path = u"\\\\?\\" + path->units();
    const auto length = static_cast<std::uint32_t>(final_path.size());
    // The buffer must hold the terminator too. For example, a 24-unit result with a 24-unit buffer
    // returns 25, the size needed; with 25 units it writes the 24 units and a NUL and returns 24.
    if (buffer.size() <= final_path.size()) {
        return length + 1;
    }
    std::copy(final_path.begin(), final_path.end(), buffer.begin());
    buffer[final_path.size()] = u'\0';
    return length;
}

IoResult<void> move_file_ex(const WinPath& from, const WinPath& to, std::uint32_t flags) {
    auto source = posix::host_path_of(from);
    if (!source) {
        return std::unexpected(source.error());
    }
    auto target = posix::host_path_of(to);
    if (!target) {
        return std::unexpected(target.error());
    }
    // The checks run in this order: source deletable by the share table, same volume, then the
    // target.
    if (auto deletable = check_deletable(*source, "MoveFileExW"); !deletable) {
        return deletable;
    }
    if (!posix::same_volume(from, to)) {
        return std::unexpected(IoError::from_code(win::error_not_same_device, "MoveFileExW"));
    }
    struct stat info {};
    if (host_calls().lstat(target->c_str(), &info) == 0) {
        // An existing target needs the replace flag, must not be a folder and must be deletable by
        // every handle held on it.
        if ((flags & win::movefile_replace_existing) == 0) {
            return std::unexpected(IoError::from_code(win::error_already_exists, "MoveFileExW"));
        }
        if (S_ISDIR(info.st_mode) ||
            !shared_with_us(info, win::delete_access, win::file_share_all)) {
            return std::unexpected(IoError::from_code(win::error_access_denied, "MoveFileExW"));
        }
    }
    // Without replacing, the host refuses a target that appeared since the look-up above.
    const auto rename = (flags & win::movefile_replace_existing) != 0
                            ? host_calls().rename
                            : host_calls().rename_noreplace;
    if (rename(source->c_str(), target->c_str()) != 0) {
        if (errno == EEXIST) {
            return std::unexpected(IoError::from_code(win::error_already_exists, "MoveFileExW"));
        }
        // ENOENT is mapped against the source, so a missing source and a missing folder on its way
        // are told apart; other errors against the target.
        return std::unexpected(os_error("MoveFileExW", errno, errno == ENOENT ? *source : *target));
    }
    return {};
}

IoResult<void> delete_file(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    // is_folder follows links, so a link whose target is a folder is refused too.
    if (is_folder(*host)) {
        return std::unexpected(IoError::from_code(win::error_access_denied, "DeleteFileW"));
    }
    if (auto deletable = check_deletable(*host, "DeleteFileW"); !deletable) {
        return deletable;
    }
    if (host_calls().unlink(host->c_str()) != 0) {
        return std::unexpected(os_error("DeleteFileW", errno, *host));
    }
    return {};
}

IoResult<void> create_directory(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    // 0755 passes through the process umask; an existing entry of any kind gives already exists.
    if (host_calls().mkdir(host->c_str(), 0755) != 0) {
        if (errno == EEXIST) {
            return std::unexpected(
                IoError::from_code(win::error_already_exists, "CreateDirectoryW"));
        }
        return std::unexpected(os_error("CreateDirectoryW", errno, *host));
    }
    return {};
}

IoResult<void> remove_directory(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    if (host_calls().rmdir(host->c_str()) != 0) {
        // ENOTDIR, for a file or a path through one, becomes error_directory.
        return std::unexpected(errno == ENOTDIR
                                   ? IoError::from_code(win::error_directory, "RemoveDirectoryW")
                                   : os_error("RemoveDirectoryW", errno, *host));
    }
    return {};
}

IoResult<std::uint32_t> get_file_attributes(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    struct stat info {};
    // lstat reports a link as itself, with the folder flag when its target is a folder.
    if (host_calls().lstat(host->c_str(), &info) != 0) {
        return std::unexpected(os_error("GetFileAttributesW", errno, *host));
    }
    return posix::attributes_of(info, S_ISLNK(info.st_mode) && is_folder(*host),
                                posix::stored_attributes_at(*host));
}

IoResult<WinPath> current_directory() {
    // A working folder longer than PATH_MAX makes getcwd fail.
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return std::unexpected(os_error("GetCurrentDirectoryW", errno));
    }
    auto path = posix::windows_path_of(buffer);
    // A working folder outside the prefix's host folders has no Windows path and is reported as
    // path not found.
    if (!path) {
        return std::unexpected(
            IoError::from_code(win::error_path_not_found, "GetCurrentDirectoryW"));
    }
    return *path;
}

std::uint32_t get_drive_type(const WinPath& root) {
    // UNC roots are remote without looking at the host; a disk root is fixed only when its host
    // folder exists, and any other prefix has no root.
    const PathPrefix kind = root.prefix_kind();
    if (kind == PathPrefix::Unc || kind == PathPrefix::VerbatimUnc) {
        return win::drive_remote;
    }
    if (kind != PathPrefix::Disk && kind != PathPrefix::VerbatimDisk) {
        return win::drive_no_root_dir;
    }
    auto host = posix::host_path_of(root);
    return host && is_folder(*host) ? win::drive_fixed : win::drive_no_root_dir;
}

} // namespace pellary
