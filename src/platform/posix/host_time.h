// FILETIME values (100-nanosecond intervals since 1601-01-01) as the host's time stamps
// (seconds and nanoseconds since 1970-01-01, negative before it) and back.
#pragma once

#include <cstdint>
#include <ctime>

namespace pellary::posix {

[[nodiscard]] std::uint64_t filetime_of(const struct timespec& time);
// Exact for every FILETIME; times before 1970 have negative seconds and, as the host wants
// them, nanoseconds from 0 to 999,999,999.
[[nodiscard]] struct timespec timespec_of(std::uint64_t filetime);

} // namespace pellary::posix
