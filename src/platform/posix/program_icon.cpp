/*
 * Loads no program icon: every call fails as a missing file.
 */
#include "platform/program_icon.h"

#include "platform/win_constants.h"

namespace pellary {

IoResult<RgbaImage> load_program_icon() {
    return std::unexpected(IoError::from_code(win::error_file_not_found, "LoadImageW"));
}

} // namespace pellary
