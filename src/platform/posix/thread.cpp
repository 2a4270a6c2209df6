/*
 * Runs work on a POSIX thread with a chosen stack size and waits for it to end. run_work is the
 * entry point; it calls the std::function through the pointer it is handed.
 */
#include "platform/thread.h"

#include "platform/posix/errno_map.h"

#include <pthread.h>

namespace pellary {
namespace {

void* run_work(void* work) {
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

} // namespace

IoResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const char* name,
                                        std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (error == 0) {
        // Passing the address of the parameter works only because the join below keeps work alive
        // until the thread ends.
        error = pthread_create(&thread, &attributes, run_work, &work);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(error), "CreateThread"));
    }
    pthread_setname_np(thread, name); // the name is for debuggers; a failure changes nothing
    pthread_join(thread, nullptr);
    return {};
}

} // namespace pellary
