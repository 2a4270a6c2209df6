// The host calls the linux layer makes where a test may need a failure that a root-run test
// cannot otherwise see (access denied, disk full, a failed flush). Production uses the real
// calls; a test swaps an entry for the duration of a scope with HostCallOverride.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace pellary::posix {

struct HostCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*rename)(const char* from, const char* to);
    int (*mkdir)(const char* path, mode_t mode);
};

HostCalls& host_calls();

// Replaces one entry of the table until the end of the scope.
template <typename Fn>
class HostCallOverride {
public:
    HostCallOverride(Fn HostCalls::*slot, Fn replacement)
        : slot_(slot), saved_(host_calls().*slot) {
        host_calls().*slot = replacement;
    }
    ~HostCallOverride() { host_calls().*slot_ = saved_; }
    HostCallOverride(const HostCallOverride&) = delete;
    HostCallOverride& operator=(const HostCallOverride&) = delete;

private:
    Fn HostCalls::*slot_;
    Fn saved_;
};

} // namespace pellary::posix
