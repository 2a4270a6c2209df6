// FileDispositionInfoEx and FileDispositionInfo through SetFileInformationByHandle.
#include "platform/file_disposition.h"

#include "platform/win32/windows_headers.h"

namespace pellary {

// The flags word is passed unchanged as the single member of FILE_DISPOSITION_INFO_EX, so its
// meaning is the caller's choice.
IoResult<void> set_disposition_ex(const File& file, std::uint32_t flags) {
    // FILE_DISPOSITION_INFO_EX: one ULONG of flags.
    constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    ULONG native = flags;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(file.get()), file_disposition_info_ex,
                                    &native, sizeof native)) {
        return std::unexpected(IoError::from_code(GetLastError(), "SetFileInformationByHandle"));
    }
    return {};
}

// Marks the file for deletion, which takes place once the last handle to it is closed. The handle
// needs DELETE access for the call to succeed.
IoResult<void> set_disposition(const File& file) {
    FILE_DISPOSITION_INFO native{};
    native.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(file.get()), FileDispositionInfo, &native,
                                    sizeof native)) {
        return std::unexpected(IoError::from_code(GetLastError(), "SetFileInformationByHandle"));
    }
    return {};
}

} // namespace pellary
