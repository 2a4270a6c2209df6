// The bytes a page file is served with: the host keeps each one as a Brotli stream and
// decompresses it when the page asks for it, the same way on both targets.
#pragma once

#include "host/app_configuration.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pellary::host {

// Decompresses `asset` into `into`, which is exactly `asset.size` bytes long. Succeeds only when
// the stored bytes are one whole Brotli stream of that many bytes with nothing after it; any
// other stream is a damaged page file, which the hosts answer as a failure instead of serving
// what it decodes to. The error names the file.
[[nodiscard]] std::expected<void, std::string> decompress_asset(const Asset& asset,
                                                                std::span<std::uint8_t> into);

} // namespace pellary::host
