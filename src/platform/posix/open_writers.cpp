// Writers of a file found through a read lease, which the kernel refuses while any descriptor
// or writable shared mapping holds the file open for writing. The host cannot keep a writer out
// as a share mode does; this only sees the writers already there.
//
// An overlay file system's lease is of no use: it is asked of the overlay's file, while a
// writable shared mapping whose descriptor was closed holds the file beneath (the upper
// layer's), so the kernel grants it beside that writer. No lease is asked there, as where none
// can be had.
#include "platform/open_writers.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace pellary {
namespace {

bool on_overlay(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == OVERLAYFS_SUPER_MAGIC;
}

} // namespace

IoResult<void> refuse_open_writers(const File& file) {
    const int fd = file.get();
    if (on_overlay(fd)) {
        return {}; // a granted lease would not show every writer
    }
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
