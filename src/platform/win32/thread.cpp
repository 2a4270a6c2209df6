#include "platform/thread.h"

#include "platform/unique_handle.h"
#include "platform/win32/windows_headers.h"

namespace pellary {
namespace {

struct ThreadTraits {
    using Native = HANDLE;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { CloseHandle(native); }
};

DWORD WINAPI run_work(void* work) {
    (*static_cast<std::function<void()>*>(work))();
    return 0;
}

} // namespace

// The name is for debuggers only, and this SDK does not declare SetThreadDescription: the
// thread goes unnamed here.
IoResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const char*,
                                        std::function<void()> work) {
    UniqueHandle<ThreadTraits> thread(CreateThread(nullptr, stack_bytes, run_work, &work,
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) {
        return std::unexpected(IoError::from_code(GetLastError(), "CreateThread"));
    }
    WaitForSingleObject(thread.get(), INFINITE);
    return {};
}

} // namespace pellary
