// The name a new vault is made under before it is moved to the name the user chose.
//
// The staging file lies beside the target: a dot, the target's stem, ".creating-", a token of
// 16 lower-case hexadecimal digits and ".vhdx" (always lower case). A long stem loses characters
// from its end until the name is no longer than a name may be (255 UTF-16 units; 255 bytes of
// UTF-8 on the linux host) and the path no longer than a Windows program reaches without the
// long-path prefix (259 units), or than the target's own name and path where those are longer. The
// token comes from the clock and the process id hashed with a key of the thread's own, so two
// creations never share a name, not even within one step of the clock.
#pragma once

#include "platform/win_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellary {

// The file stem as text (U+FFFD for what is not valid Unicode); none without a file name.
[[nodiscard]] std::optional<std::string> file_stem_text(const WinPath& path);

// 16 lower-case hexadecimal digits: SipHash-1-3 of the time (nanoseconds since 1970, 16 bytes
// little-endian) and the process id (4 bytes little-endian), keyed by the calling thread's key
// pair, whose first key then moves on by one.
[[nodiscard]] std::string unique_token();

// The token of a given key pair, time and process id.
[[nodiscard]] std::string token_of(std::uint64_t key0, std::uint64_t key1,
                                   std::uint64_t nanoseconds_since_1970, std::uint32_t process_id);

// The staging file of `target`, in its folder; none when the target has no parent.
[[nodiscard]] std::optional<WinPath> staging_path_of(const WinPath& target,
                                                     const std::string& token);

} // namespace pellary
