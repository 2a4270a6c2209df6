// Making an empty virtual disk image: the one call vault creation needs of the virtual-disk API.
//
// create_virtual_disk makes a new, dynamically expanding VHDX file of the given size and logical
// sector size, with nothing allocated and nothing attached. It fails when anything already
// stands at the path, and leaves no file behind after a failure. The error carries the Win32
// code, so that the user reads the system's message for it.
//
// windows: CreateVirtualDisk (VHDX from Microsoft, no access, no flags, version 2 parameters with
// only the size and the logical sector size set), its handle closed at once. Wine has no
// virtual-disk service; the tests' Wine prefix has a stand-in (tools/virtdisk).
// linux: the file is written here (empty_vhdx.h), as CreateVirtualDisk makes a dynamic VHDX.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>

namespace pellary {

[[nodiscard]] IoResult<void> create_virtual_disk(const WinPath& path, std::uint64_t maximum_size,
                                                 std::uint32_t logical_sector_size);

} // namespace pellary
