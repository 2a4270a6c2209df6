// The cross-process file lock over flock; it cannot exclude a process that ignores the lock.
#include "platform/posix/file_lock.h"

#include "platform/posix/errno_map.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pellary::posix {

IoResult<FileLock> lock_file(const std::string& host_path) {
    FileLock lock(::open(host_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        return std::unexpected(IoError::from_code(win_code_from_errno(errno, host_path), "open"));
    }
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return std::unexpected(IoError::from_code(win_code_from_errno(errno, host_path), "flock"));
    }
    return lock;
}

} // namespace pellary::posix
