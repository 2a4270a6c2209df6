// An exclusive lock on a file, held across processes until its owner goes away (flock). The
// linux stand-ins use it to keep their shared state consistent between concurrent runs.
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"

#include <string>

namespace pellary::posix {

// Closing the descriptor releases the lock.
using FileLock = OsHandle;

// Creates the lock file when missing and waits until the lock is ours.
[[nodiscard]] IoResult<FileLock> lock_file(const std::string& host_path);

} // namespace pellary::posix
