// The standard streams of the helper programs that stand in for Windows's own (the PowerShell
// simulator, the runner tests' child): their bytes exactly as they travel.
//
// windows: the C runtime's streams switched to binary mode; a pipe on standard input looked at
// with PeekNamedPipe. linux: streams are binary already; poll.
#pragma once

#include <chrono>

namespace pellary {

// No line-end translation on standard input, output and error.
void use_binary_standard_streams();

// Waits until standard input has bytes to read or has reached its end, at most `limit`; false
// when the time ran out.
[[nodiscard]] bool wait_for_standard_input(std::chrono::milliseconds limit);

// Closes standard input unread; what reads it afterwards reads an empty stream.
void discard_standard_input();

} // namespace pellary
