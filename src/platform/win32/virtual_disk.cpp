// CreateVirtualDisk, as a thin wrapper, found in VirtDisk.dll at the moment of use. Wine has no
// virtual-disk service: there every call fails.
#include "platform/virtual_disk.h"

#include "platform/unique_handle.h"
#include "platform/win32/system_library.h"
#include "platform/win32/windows_headers.h"

#include <virtdisk.h>

namespace pellary {

IoResult<void> create_virtual_disk(const WinPath& path, std::uint64_t maximum_size,
                                   std::uint32_t logical_sector_size) {
    if (path.holds_nul()) {
        // The system would read the path only up to its NUL.
        return std::unexpected(IoError::from_code(ERROR_INVALID_NAME, "CreateVirtualDisk"));
    }
    // EC984AEC-A0F9-47E9-901F-71415A66345B; spelt out here so that no GUID library is needed.
    constexpr GUID vendor_microsoft = {
        0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};
    VIRTUAL_STORAGE_TYPE storage_type{};
    storage_type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    storage_type.VendorId = vendor_microsoft;

    CREATE_VIRTUAL_DISK_PARAMETERS parameters{};
    parameters.Version = CREATE_VIRTUAL_DISK_VERSION_2;
    parameters.Version2.MaximumSize = maximum_size;
    parameters.Version2.SectorSizeInBytes = logical_sector_size;

    const auto create =
        SystemFunction<decltype(CreateVirtualDisk)>::find(u"VirtDisk.dll", "CreateVirtualDisk");
    if (!create) {
        return std::unexpected(create.error());
    }
    HANDLE handle = nullptr;
    const DWORD result =
        (*create)(&storage_type, reinterpret_cast<const wchar_t*>(path.units().c_str()),
                  VIRTUAL_DISK_ACCESS_NONE, nullptr, CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &parameters,
                  nullptr, &handle);
    if (result != ERROR_SUCCESS) {
        return std::unexpected(IoError::from_code(result, "CreateVirtualDisk"));
    }
    OsHandle created(handle); // not needed: the file is all the caller wants
    return {};
}

} // namespace pellary
