// errno values as the Win32 codes Windows gives for the same failure.
#pragma once

#include <cstdint>
#include <string>

namespace pellary::posix {

// `host_path`, when given, tells a missing file (2) from a missing folder on the way (3).
[[nodiscard]] std::uint32_t win_code_from_errno(int error, const std::string& host_path = {});

} // namespace pellary::posix
