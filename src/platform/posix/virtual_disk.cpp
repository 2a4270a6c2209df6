// The stand-in of CreateVirtualDisk: the empty dynamic VHDX is written here. Nothing is attached
// and no disk service is involved; the file is all there is.
#include "platform/virtual_disk.h"

#include "platform/empty_vhdx.h"

namespace pellary {

IoResult<void> create_virtual_disk(const WinPath& path, std::uint64_t maximum_size,
                                   std::uint32_t logical_sector_size) {
    return write_empty_vhdx(path, maximum_size, logical_sector_size);
}

} // namespace pellary
