// A thread with a stack of a chosen size, for work that needs more than the default stack.
//
// windows: CreateThread with the size as the stack's reservation; linux: a POSIX thread with
// that stack size. Either way the caller waits for the thread to end.
#pragma once

#include "platform/io_error.h"

#include <cstddef>
#include <functional>

namespace pellary {

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and waits for it.
// Fails only when the thread cannot be created; `work` must not throw.
[[nodiscard]] IoResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                                      std::function<void()> work);

} // namespace pellary
