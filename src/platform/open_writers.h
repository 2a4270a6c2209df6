// Whether another process holds a file open for writing: asked of a file that is about to be
// read whole and then deleted, so that what a writer puts into it is not lost with it.
//
// refuse_open_writers succeeds when no writer is found, and fails with error_sharing_violation
// (32) when one is: the error Windows gives an open that does not share writing with a writer.
// The file must be open for reading only, without write sharing.
// windows: that open could not have succeeded beside a writer, and its share mode keeps later
// writers out while it lasts: nothing is left to ask, and the call succeeds.
// linux: share modes bind no other process. The kernel grants no read lease (F_SETLEASE with
// F_RDLCK) on a file that a descriptor or a writable shared mapping holds open for writing, so
// one is asked for and given up at once, before a writer could wait on it. Where no lease can be
// had for another reason (a file of another user, without CAP_LEASE; a file system without
// leases) a writer cannot be seen, and the call succeeds; nor can, on an overlay file system, a
// writable shared mapping whose descriptor was closed. A writer that opens the file later is not
// kept out.
#pragma once

#include "platform/files.h"

namespace pellary {

[[nodiscard]] IoResult<void> refuse_open_writers(const File& file);

} // namespace pellary
