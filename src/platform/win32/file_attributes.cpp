// FileBasicInfo through SetFileInformationByHandle, and ReOpenFile.
#include "platform/file_attributes.h"

#include "platform/win32/windows_headers.h"

namespace pellary {

// All four times and the attributes are written in one call. Under the FILE_BASIC_INFO rules, a
// field of zero leaves that time or the attributes unchanged.
IoResult<void> set_file_basic_info(const File& file, const FileBasicInfo& info) {
    FILE_BASIC_INFO native{};
    native.CreationTime.QuadPart = static_cast<LONGLONG>(info.creation_time);
    native.LastAccessTime.QuadPart = static_cast<LONGLONG>(info.last_access_time);
    native.LastWriteTime.QuadPart = static_cast<LONGLONG>(info.last_write_time);
    native.ChangeTime.QuadPart = static_cast<LONGLONG>(info.change_time);
    native.FileAttributes = info.attributes;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(file.get()), ::FileBasicInfo, &native,
                                    sizeof native)) {
        return std::unexpected(IoError::from_code(GetLastError(), "SetFileInformationByHandle"));
    }
    return {};
}

IoResult<File> reopen_file(const File& file, std::uint32_t access, std::uint32_t share,
                           std::uint32_t flags) {
    // ReOpenFile returns a second handle to the same file with the new access, share and flags.
    // The caller's File stays open, and the returned File owns the new handle.
    HANDLE handle = ReOpenFile(static_cast<HANDLE>(file.get()), access, share, flags);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(IoError::from_code(GetLastError(), "ReOpenFile"));
    }
    return File(handle);
}

} // namespace pellary
