/*
 * Host standard streams: binary mode needs no change, input is awaited with poll, and input is
 * discarded by reopening stdin on /dev/null.
 */
#include "platform/standard_streams.h"

#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace pellary {

void use_binary_standard_streams() {}

bool wait_for_standard_input(std::chrono::milliseconds limit) {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    // A timeout gives 0 and a failure gives -1, so both read as no input waiting.
    return ::poll(&input, 1, static_cast<int>(limit.count())) > 0;
}

void discard_standard_input() {
    (void)std::freopen("/dev/null", "rb", stdin);
}

} // namespace pellary
