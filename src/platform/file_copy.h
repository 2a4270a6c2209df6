// Copying the bytes of one open file into another, in order, from the current positions.
//
// Each chunk read is written whole; reads and writes that the system reports as interrupted are
// repeated (read_file and write_file do so). Success means every byte up to the end of the
// source has been handed to the destination; a failure leaves the destination as far as it got.
#pragma once

#include "platform/files.h"

namespace pellary {

inline constexpr std::size_t file_copy_chunk = 8 * 1024;

[[nodiscard]] IoResult<void> copy_file_data(const File& source, const File& destination);

} // namespace pellary
