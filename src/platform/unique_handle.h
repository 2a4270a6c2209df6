// One move-only owner for every OS resource: file handles, descriptors, processes, pipes.
//
// Traits give the native type, its invalid value(s) and how to close it. The resource is closed
// exactly once, when its owner goes away or is reset; release() hands it over explicitly.
// Closing never disturbs the caller's pending error: the traits keep errno or GetLastError().
//
// OsHandle is the owner of what the operating system hands out by number: on windows a HANDLE
// (files, pipes, processes, threads), on linux a descriptor (files, pipes, the file lock). Both
// null and INVALID_HANDLE_VALUE count as no handle on windows, as each call answers one or the
// other on failure.
#pragma once

#include <utility>

namespace pellary {

template <typename Traits>
class UniqueHandle {
public:
    using Native = typename Traits::Native;

    UniqueHandle() = default;
    explicit UniqueHandle(Native native) : native_(native) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    [[nodiscard]] Native get() const { return native_; }
    [[nodiscard]] bool valid() const { return Traits::is_valid(native_); }
    explicit operator bool() const { return valid(); }

    [[nodiscard]] Native release() { return std::exchange(native_, Traits::invalid()); }

    void reset(Native native = Traits::invalid()) {
        Native old = std::exchange(native_, native);
        if (Traits::is_valid(old)) {
            Traits::close(old);
        }
    }

private:
    Native native_ = Traits::invalid();
};

#ifdef _WIN32
struct OsHandleTraits {
    using Native = void*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) {
        return native != nullptr && native != reinterpret_cast<void*>(-1);
    }
    static void close(Native native); // CloseHandle
};
#else
struct OsHandleTraits {
    using Native = int;
    static Native invalid() { return -1; }
    static bool is_valid(Native native) { return native >= 0; }
    static void close(Native native); // close, after leaving the share-mode table
};
#endif

using OsHandle = UniqueHandle<OsHandleTraits>;

} // namespace pellary
