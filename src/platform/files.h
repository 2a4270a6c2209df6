// Files and folders, through Win32-shaped calls.
//
// Each call takes the parameters of the Win32 function it is named after (CreateFileW,
// ReadFile, SetFileInformationByHandle, MoveFileExW, ...) and answers its result or an IoError
// carrying the Win32 code. A File owns its handle and closes it on every path.
//
// Every path may come from outside (the settings file, a dialog, a folder the user can write
// to), and this program runs elevated: create_file therefore always opens with the quality of
// service SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, so that a path naming a named pipe
// never lets the pipe's server act as this program.
//
// windows: thin wrappers over the Win32 calls.
// linux: an emulation over the prefix's drives (see posix/prefix.h): paths are mapped to host
// paths, looked up without regard to case; a symbolic link reads as a reparse point with the
// symbolic-link tag, and a socket, named pipe or device node as one with the tag Windows shows
// for such an item (FILE_FLAG_OPEN_REPARSE_POINT opens it itself, never its data); opening a
// folder needs backup semantics as on Windows; share modes are enforced among the handles of
// this process (the host has no share modes); errno values become Win32 codes. Opening never
// waits: a FIFO opens at once as a named pipe does on Windows.
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"
#include "platform/win_path.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pellary {

using File = OsHandle;

struct FileInformation {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint32_t link_count = 0;
    // FILETIME values: 100-nanosecond intervals since 1601-01-01.
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
};

// FILE_BASIC_INFO. The change time moves with every change to the file's data or metadata,
// and no program can set it back (linux: the status-change time, ctime).
struct FileBasicInfo {
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
    std::uint32_t attributes = 0;
};

enum class SeekFrom : std::uint32_t { Begin = 0, Current = 1, End = 2 };

[[nodiscard]] IoResult<File> create_file(const WinPath& path, std::uint32_t desired_access,
                                         std::uint32_t share_mode, std::uint32_t disposition,
                                         std::uint32_t flags_and_attributes);

// CreateFileW with no access rights, sharing read, write and delete, OPEN_EXISTING and backup
// semantics: whatever stands at the path, a file or a folder, links followed. For asking
// whether something is there and where it really lies.
[[nodiscard]] IoResult<File> open_anything(const WinPath& path);

// ReadFile: the number of bytes read; 0 at the end of the file (for a pipe: once every writer
// has closed its end).
[[nodiscard]] IoResult<std::size_t> read_file(const File& file, std::span<std::byte> buffer);
// WriteFile: the number of bytes written; a pipe without a reader fails with error_no_data.
[[nodiscard]] IoResult<std::size_t> write_file(const File& file, std::span<const std::byte> bytes);
// SetFilePointerEx: the new position.
[[nodiscard]] IoResult<std::uint64_t> set_file_pointer(const File& file, std::int64_t distance,
                                                       SeekFrom from);
[[nodiscard]] IoResult<void> flush_file_buffers(const File& file);
// CloseHandle, reporting its failure: for a file just written, where a lost error could mean
// lost data. The handle is gone either way.
[[nodiscard]] IoResult<void> close_file(File file);
// SetFileInformationByHandle with FileAllocationInfo and with FileEndOfFileInfo.
[[nodiscard]] IoResult<void> set_allocation_size(const File& file, std::uint64_t size);
[[nodiscard]] IoResult<void> set_end_of_file(const File& file, std::uint64_t size);
enum class ReplaceExisting { No, Yes };
// SetFileInformationByHandle with FileRenameInfoEx and POSIX semantics. Without replacing, an
// existing target fails the rename with error_already_exists.
[[nodiscard]] IoResult<void> rename_by_handle(const File& file, const WinPath& target,
                                              ReplaceExisting replace = ReplaceExisting::Yes);
// (Deleting through a handle: platform/file_disposition.h.)

// GetFileInformationByHandle.
[[nodiscard]] IoResult<FileInformation> get_file_information(const File& file);
// GetFileInformationByHandleEx with FileBasicInfo.
[[nodiscard]] IoResult<FileBasicInfo> get_file_basic_info(const File& file);
// GetFileType: win::file_type_disk for a file or folder of a file system, file_type_char for a
// character device, file_type_pipe for a pipe. linux: a FIFO or socket is a pipe; a block device
// (a drive holds none on Windows) reads as file_type_unknown.
[[nodiscard]] IoResult<std::uint32_t> get_file_type(const File& file);
// GetFileInformationByHandleEx with FileAttributeTagInfo: the reparse tag (0 for none).
[[nodiscard]] IoResult<std::uint32_t> get_reparse_tag(const File& file);
// GetFinalPathNameByHandleW with flags 0, Win32-shaped: 0 on failure, the length written when
// it fits the buffer (leaving room for a terminator), else the length needed.
[[nodiscard]] std::uint32_t get_final_path_name(const File& file, std::span<char16_t> buffer);

[[nodiscard]] IoResult<void> move_file_ex(const WinPath& from, const WinPath& to,
                                          std::uint32_t flags);
[[nodiscard]] IoResult<void> delete_file(const WinPath& path);
// CreateDirectoryW: error_already_exists when something stands there.
[[nodiscard]] IoResult<void> create_directory(const WinPath& path);
[[nodiscard]] IoResult<void> remove_directory(const WinPath& path);
// GetFileAttributesW.
[[nodiscard]] IoResult<std::uint32_t> get_file_attributes(const WinPath& path);
// GetCurrentDirectoryW.
[[nodiscard]] IoResult<WinPath> current_directory();
// GetDriveTypeW of a root such as "C:\" or "\\server\share\".
[[nodiscard]] std::uint32_t get_drive_type(const WinPath& root);

// Creates `path` and every missing folder above it; an existing folder is no error.
[[nodiscard]] IoResult<void> create_directories(const WinPath& path);

// Writes every byte, repeating short and interrupted writes; a write that accepts nothing fails.
[[nodiscard]] IoResult<void> write_all(const File& file, std::span<const std::byte> bytes);
// Reads from the current position to the end (of a pipe: until every writer has closed it).
[[nodiscard]] IoResult<std::string> read_to_end(const File& file);
// The same, stopping once `limit` bytes are read: a file that holds more is not read whole.
[[nodiscard]] IoResult<std::string> read_up_to(const File& file, std::size_t limit);

} // namespace pellary
