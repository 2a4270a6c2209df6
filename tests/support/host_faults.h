// Fault injection through the linux layer's host-call table: every call of the table is counted
// in order, and the call with a chosen number fails with a chosen errno. A test first runs its
// work once to count the calls (and learn which they were), then reruns it once per number.
#pragma once

#ifndef _WIN32

#include "platform/posix/host_calls.h"

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace pellary::testing {

struct FaultPlan {
    int fail_at = 0; // 1-based number of the call that fails; 0: none
    int error = 0;
    int calls = 0;
    std::vector<std::string> names; // the calls made, in order
};

inline FaultPlan& fault_plan() {
    static FaultPlan plan;
    return plan;
}

namespace detail {

template <auto Slot, typename Fn>
struct Faulty;

template <auto Slot, typename R, typename... A>
struct Faulty<Slot, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;
    static inline const char* name = "";
    static R call(A... args) {
        FaultPlan& plan = fault_plan();
        plan.names.emplace_back(name);
        if (++plan.calls != plan.fail_at) {
            return real(args...);
        }
        if constexpr (std::is_same_v<decltype(Slot), decltype(&posix::HostCalls::close)>) {
            if (Slot == &posix::HostCalls::close) {
                real(args...); // a failed close still releases the descriptor
            }
        }
        errno = plan.error;
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return static_cast<R>(-1);
        }
    }
};

template <auto Slot>
using FaultyOf = Faulty<Slot, std::remove_reference_t<decltype(posix::host_calls().*Slot)>>;

template <auto Slot>
auto install(const char* name) {
    using Fn = std::remove_reference_t<decltype(posix::host_calls().*Slot)>;
    FaultyOf<Slot>::real = posix::host_calls().*Slot;
    FaultyOf<Slot>::name = name;
    return std::make_unique<posix::HostCallOverride<Fn>>(Slot, &FaultyOf<Slot>::call);
}

} // namespace detail

// Routes every host call through the plan while it lives; resets the plan's counters.
class HostFaults {
public:
    HostFaults(int fail_at, int error) { fault_plan() = FaultPlan{fail_at, error, 0, {}}; }

private:
    using H = posix::HostCalls;
#define PELLARY_FAULTY(slot)                                                                       \
    decltype(detail::install<&H::slot>("")) slot##_ = detail::install<&H::slot>(#slot)
    PELLARY_FAULTY(open);
    PELLARY_FAULTY(close);
    PELLARY_FAULTY(read);
    PELLARY_FAULTY(write);
    PELLARY_FAULTY(fsync);
    PELLARY_FAULTY(ftruncate);
    PELLARY_FAULTY(rename);
    PELLARY_FAULTY(rename_noreplace);
    PELLARY_FAULTY(mkdir);
    PELLARY_FAULTY(lstat);
    PELLARY_FAULTY(fstat);
    PELLARY_FAULTY(fstatat);
    PELLARY_FAULTY(unlink);
    PELLARY_FAULTY(unlinkat);
    PELLARY_FAULTY(rmdir);
    PELLARY_FAULTY(opendir);
    PELLARY_FAULTY(readdir);
    PELLARY_FAULTY(futimens);
    PELLARY_FAULTY(fgetxattr);
    PELLARY_FAULTY(fsetxattr);
    PELLARY_FAULTY(flistxattr);
    PELLARY_FAULTY(lgetxattr);
    PELLARY_FAULTY(set_lease);
#undef PELLARY_FAULTY
};

} // namespace pellary::testing

#endif
