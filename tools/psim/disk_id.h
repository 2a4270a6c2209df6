// The disk's own GUID that a VHDX holds (its page 83 data): Windows knows a disk by what its
// image holds, so the simulator tells images apart by it beside the file's identity.
#pragma once

#include "platform/files.h"

#include <array>
#include <cstdint>
#include <optional>

namespace pellary::psim {

using DiskId = std::array<std::uint8_t, 16>;

// The disk GUID of the image open as `file`; none for a file that is no readable VHDX.
[[nodiscard]] std::optional<DiskId> disk_id_of(const File& file);

} // namespace pellary::psim
