// The owner of an open host folder stream (opendir), closed on every path.
#pragma once

#include "platform/unique_handle.h"

#include <dirent.h>

namespace pellary::posix {

struct DirTraits {
    using Native = DIR*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { ::closedir(native); }
};
using DirHandle = UniqueHandle<DirTraits>;

} // namespace pellary::posix
