// The program's main routine: hardens the process, chooses the web-view runtime, builds the
// configuration on a thread of its own with a large stack, builds the application with the
// three hooks and hands the main thread to the event loop. It never returns: the process ends
// with the code of the exit request, or with 101 after a fatal start-up failure (its message on
// standard error).
#pragma once

#include "host/framework.h"

namespace pellary {

inline constexpr int fatal_exit_code = 101;
inline constexpr std::size_t configuration_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void run_app(host::Framework& framework);

} // namespace pellary
