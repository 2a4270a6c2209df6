// Writers of a file found through a read lease, which the kernel refuses while any descriptor
// or writable shared mapping holds the file open for writing. The host cannot keep a writer out
// as a share mode does; this only sees the writers already there.
//
// On an overlay file system the lease is asked of the overlay's file, which counts every
// descriptor opened for writing through the overlay; a writable shared mapping whose descriptor
// was closed holds the file beneath (the upper layer's) instead, so that writer goes unseen.
#include "platform/open_writers.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

namespace pellary {

IoResult<void> refuse_open_writers(const File& file) {
    const int fd = file.get();
    // A writer that opens the file while the lease is held breaks it: the kernel signals this
    // process (SIGIO unless told otherwise, which would end it) and makes the writer wait until
    // the lease is given up. SIGURG is dropped unless a process asks for it, and the lease is
    // given up at once, so the writer waits no longer than that.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) {
        return {}; // no lease can be asked for safely: writers cannot be seen
    }
    if (posix::host_calls().set_lease(fd, F_RDLCK) != 0) {
        if (errno == EAGAIN) {
            return std::unexpected(IoError::from_code(win::error_sharing_violation, "CreateFileW"));
        }
        // Not the file's owner, or a file system without leases: writers cannot be seen.
        return {};
    }
    // Should the lease stay, it ends with the descriptor, which the failure closes.
    if (posix::host_calls().set_lease(fd, F_UNLCK) != 0) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(errno), "CreateFileW"));
    }
    return {};
}

} // namespace pellary
