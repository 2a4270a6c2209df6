#include "platform/standard_streams.h"

#include "platform/win32/windows_headers.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <thread>

namespace pellary {

void use_binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// A pipe cannot be waited on for data: it is looked at until bytes wait in it or its writer
// has gone.
bool wait_for_standard_input(std::chrono::milliseconds limit) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        DWORD waiting = 0;
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void discard_standard_input() {
    (void)std::freopen("NUL", "rb", stdin);
}

} // namespace pellary
