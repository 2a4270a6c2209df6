// FILETIME values and the host's time stamps.
#include "platform/posix/host_time.h"

namespace pellary::posix {
namespace {

constexpr std::uint64_t unix_epoch_in_filetime = 116444736000000000ULL;
constexpr std::uint64_t ticks_per_second = 10000000ULL;

} // namespace

std::uint64_t filetime_of(const struct timespec& time) {
    // Unsigned arithmetic wraps, so negative seconds (before 1970) come out right as well.
    return unix_epoch_in_filetime + static_cast<std::uint64_t>(time.tv_sec) * ticks_per_second +
           static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

struct timespec timespec_of(std::uint64_t filetime) {
    struct timespec time {};
    if (filetime >= unix_epoch_in_filetime) {
        const std::uint64_t since = filetime - unix_epoch_in_filetime;
        time.tv_sec = static_cast<time_t>(since / ticks_per_second);
        time.tv_nsec = static_cast<long>(since % ticks_per_second) * 100;
        return time;
    }
    // Before 1970: whole seconds rounded down, the rest counted forward from there.
    const std::uint64_t before = unix_epoch_in_filetime - filetime;
    const std::uint64_t seconds = (before + ticks_per_second - 1) / ticks_per_second;
    time.tv_sec = -static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(seconds * ticks_per_second - before) * 100;
    return time;
}

} // namespace pellary::posix
