// Text crossing between UTF-16 (Windows paths and system strings) and UTF-8 (everything else).
//
// These are the program's one pair of conversions. Conversion to UTF-8 is lossy and cannot fail:
// an unpaired surrogate becomes U+FFFD, which is how a path becomes text for messages, JSON and
// comparisons. Conversion to UTF-16 takes valid UTF-8; invalid sequences also become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pellary {

[[nodiscard]] std::string to_utf8_lossy(std::u16string_view units);
[[nodiscard]] std::u16string to_utf16(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// True when the units hold no unpaired surrogate.
[[nodiscard]] bool is_valid_utf16(std::u16string_view units);

// Decodes one scalar value from valid UTF-8 at `pos`, advancing it; U+FFFD for a bad sequence.
[[nodiscard]] char32_t next_code_point(std::string_view utf8, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

} // namespace pellary
