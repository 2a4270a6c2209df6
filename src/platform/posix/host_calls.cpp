// The real host calls behind the table that tests may override.
#include "platform/posix/host_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace pellary::posix {
namespace {

int open_file(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

} // namespace

HostCalls& host_calls() {
    static HostCalls calls{open_file, ::read, ::write, ::fsync, ::ftruncate, ::rename, ::mkdir};
    return calls;
}

} // namespace pellary::posix
