// Files and folders over Win32: each call is the Win32 function of its name. Nothing here is
// emulated; what Wine lacks of them shows as the error it answers.
#include "platform/files.h"

#include "platform/win32/windows_headers.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace pellary {
namespace {

HANDLE native(const File& file) {
    return static_cast<HANDLE>(file.get());
}
const wchar_t* wide(const WinPath& path) {
    return reinterpret_cast<const wchar_t*>(path.units().c_str());
}

// Must run straight after the failing call, before anything else can change the thread's last
// error.
IoError last_error(const char* operation) {
    return IoError::from_code(GetLastError(), operation);
}

// The system would read the path only up to its NUL.
IoError invalid_name(const char* operation) {
    return IoError::from_code(ERROR_INVALID_NAME, operation);
}

std::uint64_t filetime_value(const FILETIME& time) {
    // Joins the two halves back into one count; it is the reverse of splitting a value into
    // FILETIME.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

} // namespace

void OsHandleTraits::close(Native handle) {
    // The last error is restored so that a handle closed on an error path does not replace the
    // code the caller reads afterwards.
    const DWORD saved = GetLastError();
    CloseHandle(static_cast<HANDLE>(handle));
    SetLastError(saved);
}

IoResult<File> create_file(const WinPath& path, std::uint32_t access, std::uint32_t share,
                           std::uint32_t disposition, std::uint32_t flags) {
    // A path holding a NUL is refused before any system call.
    if (path.holds_nul()) {
        return std::unexpected(invalid_name("CreateFileW"));
    }
    // CreateFile2 is CreateFileW with the quality of service apart from the file flags: in
    // CreateFileW's one flags word SECURITY_SQOS_PRESENT shares its bit with
    // FILE_FLAG_OPEN_NO_RECALL, which would also keep a file in remote storage from being fetched.
    CREATEFILE2_EXTENDED_PARAMETERS parameters{};
    parameters.dwSize = sizeof parameters;
    // The low 16 bits of flags are taken as file attributes and the rest as file flags.
    // FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS splits into 0x80 and 0x02000000.
    parameters.dwFileAttributes = flags & 0xFFFF;
    parameters.dwFileFlags = flags & ~0xFFFFu;
    // At the identification level, a server behind a named-pipe path can identify the caller but
    // cannot impersonate it.
    parameters.dwSecurityQosFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    HANDLE handle = CreateFile2(wide(path), access, share, disposition, &parameters);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error("CreateFileW"));
    }
    return File(handle);
}

IoResult<std::uint32_t> get_file_type(const File& file) {
    // FILE_TYPE_UNKNOWN is both a real answer and the failure value. The last error is cleared
    // first, so only a nonzero code afterwards counts as a failure.
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(native(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return std::unexpected(last_error("GetFileType"));
    }
    return type;
}

IoResult<std::size_t> read_file(const File& file, std::span<std::byte> buffer) {
    DWORD count = 0;
    // Each call asks for at most 0x40000000 bytes so the size fits the DWORD parameter. A larger
    // buffer is filled only in part, and the returned count shows how much.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x40000000));
    if (!ReadFile(native(file), buffer.data(), ask, &count, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0; // the writer closed its end: the end of the data
        }
        return std::unexpected(IoError::from_code(error, "ReadFile"));
    }
    // A count of 0 on success is the end of a file. Together with the broken-pipe case above,
    // callers see one sign for the end of the data.
    return count;
}

IoResult<std::size_t> write_file(const File& file, std::span<const std::byte> bytes) {
    DWORD count = 0;
    // As with reads, each call writes at most 0x40000000 bytes. The returned count can therefore
    // be below bytes.size(), and the caller must write the rest.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x40000000));
    if (!WriteFile(native(file), bytes.data(), ask, &count, nullptr)) {
        return std::unexpected(last_error("WriteFile"));
    }
    return count;
}

IoResult<std::uint64_t> set_file_pointer(const File& file, std::int64_t distance, SeekFrom from) {
    LARGE_INTEGER move;
    move.QuadPart = distance;
    LARGE_INTEGER position;
    // The SeekFrom value is passed as the move method, and the new absolute position is returned.
    // A distance of 0 from the end gives the file size.
    if (!SetFilePointerEx(native(file), move, &position, static_cast<DWORD>(from))) {
        return std::unexpected(last_error("SetFilePointerEx"));
    }
    return static_cast<std::uint64_t>(position.QuadPart);
}

IoResult<void> flush_file_buffers(const File& file) {
    if (!FlushFileBuffers(native(file))) {
        return std::unexpected(last_error("FlushFileBuffers"));
    }
    return {};
}

IoResult<void> close_file(File file) {
    // release() takes the handle out of the File first, so the File's destructor will not close it
    // again. Unlike OsHandleTraits::close, a failing CloseHandle is reported here.
    if (!CloseHandle(static_cast<HANDLE>(file.release()))) {
        return std::unexpected(last_error("CloseHandle"));
    }
    return {};
}

IoResult<void> set_allocation_size(const File& file, std::uint64_t size) {
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    // Sets the space reserved for the file. The file's size is set separately through
    // set_end_of_file.
    if (!SetFileInformationByHandle(native(file), FileAllocationInfo, &info, sizeof info)) {
        return std::unexpected(last_error("SetFileInformationByHandle"));
    }
    return {};
}

IoResult<void> set_end_of_file(const File& file, std::uint64_t size) {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // A size below the current end cuts the file short, and a larger one extends it.
    if (!SetFileInformationByHandle(native(file), FileEndOfFileInfo, &info, sizeof info)) {
        return std::unexpected(last_error("SetFileInformationByHandle"));
    }
    return {};
}

IoResult<void> rename_by_handle(const File& file, const WinPath& target, ReplaceExisting replace) {
    if (target.holds_nul()) {
        return std::unexpected(invalid_name("SetFileInformationByHandle"));
    }
    // FILE_RENAME_INFO with the flags of FileRenameInfoEx: POSIX semantics, replacing if asked.
    constexpr DWORD replace_if_exists = 0x1;
    constexpr DWORD posix_semantics = 0x2;
    constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    // FileNameLength counts bytes and has no NUL, so a 10-unit target gives 20 bytes. The storage
    // holds the header plus the name, and the header's own one-element FileName leaves some room
    // to spare.
    const std::size_t name_bytes = target.units().size() * sizeof(wchar_t);
    std::vector<std::byte> storage(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    // POSIX semantics are always asked for, and replacing an existing target only when the caller
    // asks.
    info->Flags = (replace == ReplaceExisting::Yes ? replace_if_exists : 0) | posix_semantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.units().data(), name_bytes);
    if (SetFileInformationByHandle(native(file), file_rename_info_ex, info,
                                   static_cast<DWORD>(storage.size()))) {
        return {};
    }
    // Only ERROR_INVALID_PARAMETER, the answer when the extended class is unknown, leads to the
    // older call. Any other error is returned as it is.
    if (GetLastError() != ERROR_INVALID_PARAMETER) {
        return std::unexpected(last_error("SetFileInformationByHandle"));
    }
    // Windows before 10 1709 (and Wine) know only FileRenameInfo, whose first member is the
    // replace flag alone.
    std::memset(storage.data(), 0, offsetof(FILE_RENAME_INFO, RootDirectory));
    // The memset cleared the flags word, which shares its place with the one-byte ReplaceIfExists.
    // RootDirectory, the length and the name stay as already written. No POSIX semantics are asked
    // for on this path.
    info->ReplaceIfExists = replace == ReplaceExisting::Yes;
    if (!SetFileInformationByHandle(native(file), FileRenameInfo, info,
                                    static_cast<DWORD>(storage.size()))) {
        return std::unexpected(last_error("SetFileInformationByHandle"));
    }
    return {};
}

IoResult<FileInformation> get_file_information(const File& file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(native(file), &info)) {
        return std::unexpected(last_error("GetFileInformationByHandle"));
    }
    FileInformation result;
    result.attributes = info.dwFileAttributes;
    // Each 64-bit value joins its high and low halves: nFileSizeHigh 1 with nFileSizeLow 0 gives
    // 4294967296.
    result.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    result.volume_serial = info.dwVolumeSerialNumber;
    // The volume serial together with file_index identifies one file on a volume, so two handles
    // can be compared through these two values.
    result.file_index =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    result.link_count = info.nNumberOfLinks;
    result.creation_time = filetime_value(info.ftCreationTime);
    result.last_access_time = filetime_value(info.ftLastAccessTime);
    result.last_write_time = filetime_value(info.ftLastWriteTime);
    return result;
}

IoResult<FileBasicInfo> get_file_basic_info(const File& file) {
    FILE_BASIC_INFO info;
    // Unlike get_file_information, this call also gives the change time. All four times are raw
    // FILETIME counts.
    if (!GetFileInformationByHandleEx(native(file), ::FileBasicInfo, &info, sizeof info)) {
        return std::unexpected(last_error("GetFileInformationByHandleEx"));
    }
    return FileBasicInfo{.creation_time = static_cast<std::uint64_t>(info.CreationTime.QuadPart),
                         .last_access_time =
                             static_cast<std::uint64_t>(info.LastAccessTime.QuadPart),
                         .last_write_time = static_cast<std::uint64_t>(info.LastWriteTime.QuadPart),
                         .change_time = static_cast<std::uint64_t>(info.ChangeTime.QuadPart),
                         .attributes = info.FileAttributes};
}

IoResult<std::uint32_t> get_reparse_tag(const File& file) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(native(file), FileAttributeTagInfo, &info, sizeof info)) {
        return std::unexpected(last_error("GetFileInformationByHandleEx"));
    }
    return info.ReparseTag;
}

std::uint32_t get_final_path_name(const File& file, std::span<char16_t> buffer) {
    // Returns the raw answer: the length without NUL on success, the size needed including the NUL
    // when the buffer is too small, and 0 on failure. Callers tell these apart by comparing the
    // result with buffer.size(). Flags 0 ask for a normalized path with a drive letter.
    return GetFinalPathNameByHandleW(native(file), reinterpret_cast<wchar_t*>(buffer.data()),
                                     static_cast<DWORD>(buffer.size()), 0);
}

IoResult<void> move_file_ex(const WinPath& from, const WinPath& to, std::uint32_t flags) {
    // A NUL in either path refuses the move before any system call.
    if (from.holds_nul() || to.holds_nul()) {
        return std::unexpected(invalid_name("MoveFileExW"));
    }
    if (!MoveFileExW(wide(from), wide(to), flags)) {
        return std::unexpected(last_error("MoveFileExW"));
    }
    return {};
}

IoResult<void> delete_file(const WinPath& path) {
    if (path.holds_nul()) {
        return std::unexpected(invalid_name("DeleteFileW"));
    }
    if (!DeleteFileW(wide(path))) {
        return std::unexpected(last_error("DeleteFileW"));
    }
    return {};
}

IoResult<void> create_directory(const WinPath& path) {
    if (path.holds_nul()) {
        return std::unexpected(invalid_name("CreateDirectoryW"));
    }
    if (!CreateDirectoryW(wide(path), nullptr)) {
        return std::unexpected(last_error("CreateDirectoryW"));
    }
    return {};
}

IoResult<void> remove_directory(const WinPath& path) {
    if (path.holds_nul()) {
        return std::unexpected(invalid_name("RemoveDirectoryW"));
    }
    if (!RemoveDirectoryW(wide(path))) {
        return std::unexpected(last_error("RemoveDirectoryW"));
    }
    return {};
}

IoResult<std::uint32_t> get_file_attributes(const WinPath& path) {
    if (path.holds_nul()) {
        return std::unexpected(invalid_name("GetFileAttributesW"));
    }
    const DWORD attributes = GetFileAttributesW(wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(last_error("GetFileAttributesW"));
    }
    return attributes;
}

IoResult<WinPath> current_directory() {
    // Starts with MAX_PATH units and grows as the system asks.
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()),
                                                  reinterpret_cast<wchar_t*>(buffer.data()));
        if (length == 0) {
            return std::unexpected(last_error("GetCurrentDirectoryW"));
        }
        // A length below the buffer size is the count written without the NUL. Otherwise it is the
        // size needed including the NUL, so the buffer grows and the call repeats. A 300-unit
        // directory first answers 301, then 300.
        if (length < buffer.size()) {
            buffer.resize(length);
            return WinPath(std::move(buffer));
        }
        buffer.assign(length, u'\0');
    }
}

std::uint32_t get_drive_type(const WinPath& root) {
    if (root.holds_nul()) {
        // A path holding a NUL is answered as having no root, without calling the system.
        return DRIVE_NO_ROOT_DIR;
    }
    return GetDriveTypeW(wide(root));
}

} // namespace pellary
