// The real host calls behind the table that tests may override.
#include "platform/posix/host_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace pellary::posix {
namespace {

// ::open is declared variadic, so it cannot sit in the table's three-argument pointer directly;
// this wrapper gives it a fixed signature.
int open_file(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

// AT_FDCWD resolves relative paths against the current folder, as rename does, but the call fails
// with EEXIST rather than replacing an existing target.
int rename_noreplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// fcntl is variadic too, so the lease request gets a fixed two-argument wrapper.
int set_lease(int fd, int type) {
    return ::fcntl(fd, F_SETLEASE, type);
}

} // namespace

HostCalls& host_calls() {
    // A function-local static, built once on the first call. It is one table for every thread, so
    // an entry swapped by HostCallOverride applies to all threads until it is restored.
    static HostCalls calls{
        .open = open_file,
        .close = ::close,
        .read = ::read,
        .write = ::write,
        .fsync = ::fsync,
        .ftruncate = ::ftruncate,
        .rename = ::rename,
        .rename_noreplace = rename_noreplace,
        .mkdir = ::mkdir,
        .lstat = ::lstat,
        .fstat = ::fstat,
        .fstatat = ::fstatat,
        .unlink = ::unlink,
        .unlinkat = ::unlinkat,
        .rmdir = ::rmdir,
        .opendir = ::opendir,
        .readdir = ::readdir,
        .futimens = ::futimens,
        .fgetxattr = ::fgetxattr,
        .fsetxattr = ::fsetxattr,
        .flistxattr = ::flistxattr,
        .lgetxattr = ::lgetxattr,
        .set_lease = set_lease,
    };
    return calls;
}

} // namespace pellary::posix
