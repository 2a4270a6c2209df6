// Every host call the linux layer makes where a test may need a failure that a root-run test
// cannot otherwise see (access denied, a sharing violation, a full disk, an interrupted read or
// write, a failed flush or close, a lease refused to another user's file). Production uses the
// real calls; a test swaps an entry for the duration of a scope with HostCallOverride.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace pellary::posix {

struct HostCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*rename)(const char* from, const char* to);
    // rename(2) that fails with EEXIST instead of replacing (renameat2 with RENAME_NOREPLACE).
    int (*rename_noreplace)(const char* from, const char* to);
    int (*mkdir)(const char* path, mode_t mode);
    int (*lstat)(const char* path, struct stat* info);
    int (*fstat)(int fd, struct stat* info);
    int (*fstatat)(int dir_fd, const char* name, struct stat* info, int flags);
    int (*unlink)(const char* path);
    int (*unlinkat)(int dir_fd, const char* name, int flags);
    int (*rmdir)(const char* path);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* dir);
    int (*futimens)(int fd, const struct timespec times[2]);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    ssize_t (*flistxattr)(int fd, char* list, size_t size);
    ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
    // fcntl(fd, F_SETLEASE, type).
    int (*set_lease)(int fd, int type);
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
