// Writers of a file on Windows: the caller's own share mode has kept them out already.
#include "platform/open_writers.h"

namespace pellary {

IoResult<void> refuse_open_writers(const File&) {
    return {};
}

} // namespace pellary
