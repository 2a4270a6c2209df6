// An empty, dynamically expanding VHDX file, written here as CreateVirtualDisk would make it:
// identifier, both headers, both region tables, an empty log, the metadata and an all-empty
// block table, with 32 MiB blocks and 4096-byte physical sectors. It is what stands in for the
// virtual-disk API where there is none: the linux platform layer, and the stand-in virtdisk.dll
// of the Wine prefix the windows tests run in.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>

namespace pellary {

// Fails with error_invalid_parameter for a sector size other than 512 or 4096 or a size that is
// zero or not a whole number of sectors, and when anything already stands at the path; leaves no
// file behind after a failure.
[[nodiscard]] IoResult<void> write_empty_vhdx(const WinPath& path, std::uint64_t maximum_size,
                                              std::uint32_t logical_sector_size);

} // namespace pellary
