// Moving a file or a folder tree to another volume, where a rename cannot: each file is copied
// whole (its bytes, named streams, times and read-only attribute), flushed and closed before its
// source is deleted through the handle that has held it since its link and location checks.
// A source that another program holds open for writing is refused before it is copied, with a
// sharing violation; one whose size or change time moved while it was copied is not deleted:
// the move fails with "\"<source>\" changed while it was being moved.". An entry of a folder
// whose name Windows cannot hold is refused, not moved.
//
// Nothing is rolled back. After a failure the file being moved stays whole at its source (its
// copy, complete or partial, stays at the destination); for a folder, the entries moved so far
// are gone from the source and whole at the destination, the others stay in the source folder,
// which stays.
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

namespace pellary {

// `expected` is where the source really lies (links and junctions resolved), as established
// before any move began; a source that no longer leads there is refused.
[[nodiscard]] IoResult<void> move_across_volumes(const WinPath& source, const WinPath& expected,
                                                 const WinPath& destination);

} // namespace pellary
