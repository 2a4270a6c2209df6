// virtdisk.dll for the Wine prefix the windows tests run in: Wine's own answers every call with
// an unhandled exception. Only CreateVirtualDisk is there, taking exactly what vault creation
// passes (a VHDX from Microsoft, no access, no flags, version 2 parameters, no overlapped
// operation) and writing the empty image as the linux platform layer does. Anything else is
// ERROR_INVALID_PARAMETER, so that a call the program gets wrong fails here too.
#include "platform/empty_vhdx.h"
#include "platform/win32/windows_headers.h"

#include <cstring>
#include <virtdisk.h>

namespace {

bool is_microsoft(const GUID& vendor) {
    constexpr GUID microsoft = {
        0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};
    return std::memcmp(&vendor, &microsoft, sizeof vendor) == 0;
}

} // namespace

// Exported as CreateVirtualDisk (stand_in.def): the system header declares that name imported.
extern "C" DWORD WINAPI stand_in_create_virtual_disk(
    PVIRTUAL_STORAGE_TYPE storage_type, PCWSTR path, VIRTUAL_DISK_ACCESS_MASK access,
    PSECURITY_DESCRIPTOR security, CREATE_VIRTUAL_DISK_FLAG flags, ULONG provider_flags,
    PCREATE_VIRTUAL_DISK_PARAMETERS parameters, LPOVERLAPPED overlapped, PHANDLE handle) {
    if (storage_type == nullptr || path == nullptr || parameters == nullptr || handle == nullptr ||
        storage_type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_VHDX ||
        !is_microsoft(storage_type->VendorId) || access != VIRTUAL_DISK_ACCESS_NONE ||
        security != nullptr || flags != CREATE_VIRTUAL_DISK_FLAG_NONE || provider_flags != 0 ||
        parameters->Version != CREATE_VIRTUAL_DISK_VERSION_2 || overlapped != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const pellary::WinPath image(reinterpret_cast<const char16_t*>(path));
    auto made = pellary::write_empty_vhdx(image, parameters->Version2.MaximumSize,
                                          parameters->Version2.SectorSizeInBytes);
    if (!made) {
        return made.error().code();
    }
    // The caller is owed a handle of the new disk; a handle of its file serves.
    *handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    return *handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}
