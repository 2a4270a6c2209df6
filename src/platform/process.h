// Child processes and the anonymous pipes that connect them, through Win32-shaped calls.
//
// create_process takes what CreateProcessW takes: the application path, the command line, an
// optional UTF-16 environment block, creation flags, and the standard handles of the child. A
// child inherits exactly the handles listed for it (its three pipe ends, or none at all);
// everything else the program holds stays private. Pipes are created uninheritable, so a pipe
// end can only reach a child through that list.
//
// A Process is move-only and owns the child until it has been seen to end (wait() answered
// Ended) or was disowned. Destroying a Process that owns a running child terminates it and
// waits for its end, so no child outlives a forgotten owner by accident; a child that should
// run on (File Explorer) is disowned explicitly.
//
// Failures are IoErrors carrying the Win32 code of the failing call.
//
// windows: CreatePipe, CreateProcessW (STARTUPINFOEX with the handle list), WaitForSingleObject,
// GetExitCodeProcess, TerminateProcess. The listed handles are inheritable only for the moment
// of the start, under one process-wide lock, so a child started at the same moment by another
// thread never receives them.
// linux: the same calls emulated. The command line is split into arguments by the Windows rules
// (split_command_line), the environment block becomes the child's environment (plus
// PELLARY_PREFIX, the emulated machine the child belongs to, as Wine passes on its prefix),
// the application path is mapped through the prefix, and the child is started with
// posix_spawn with every descriptor above the standard three closed (a child without handles
// gets /dev/null as its standard three); creation flags have no effect. Pipes are close-on-exec
// and writing to a pipe without a reader fails with error_no_data instead of raising SIGPIPE.
// A disowned child is reaped in the background, so none is left a zombie.
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"
#include "platform/win_path.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellary {

#ifdef _WIN32
struct PipeTraits {
    using Native = void*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) {
        return native != nullptr && native != reinterpret_cast<void*>(-1);
    }
    static void close(Native native);
};
#else
struct PipeTraits {
    using Native = int;
    static Native invalid() { return -1; }
    static bool is_valid(Native native) { return native >= 0; }
    static void close(Native native);
};
#endif

using PipeEnd = UniqueHandle<PipeTraits>;

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

// CreatePipe. The pipe buffers at least `buffer_size` bytes, so a write of that many bytes
// completes without a reader. Both ends are uninheritable.
[[nodiscard]] IoResult<Pipe> create_pipe(std::uint32_t buffer_size);

// ReadFile on a pipe: the number of bytes read, 0 once every writer has closed its end.
[[nodiscard]] IoResult<std::size_t> read_pipe(const PipeEnd& pipe, std::span<std::byte> buffer);
// WriteFile on a pipe: the number of bytes accepted. Fails with error_no_data when no reader is
// left. An interrupted write is retried.
[[nodiscard]] IoResult<std::size_t> write_pipe(const PipeEnd& pipe,
                                               std::span<const std::byte> bytes);

namespace win {
inline constexpr std::uint32_t create_unicode_environment = 0x00000400;
inline constexpr std::uint32_t create_no_window = 0x08000000;
inline constexpr std::uint32_t infinite = 0xFFFFFFFF;
inline constexpr std::uint32_t still_active = 259;
} // namespace win

// The child's standard handles. They are the only handles the child inherits.
struct StdHandles {
    const PipeEnd& input;
    const PipeEnd& output;
    const PipeEnd& error;
};

struct ProcessStart {
    WinPath application;
    std::u16string command_line;
    // A block of "name=value" strings, each ended by a NUL, and one more NUL; absent: the
    // child gets the program's environment.
    std::optional<std::u16string> environment;
    std::uint32_t creation_flags = 0;
    // Absent: the child inherits no handle at all.
    std::optional<StdHandles> std_handles;
};

enum class WaitResult { Ended, TimedOut };

class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] bool valid() const;
    [[nodiscard]] std::uint32_t id() const { return id_; }

    // WaitForSingleObject: Ended once the child has ended; `milliseconds` 0 only asks, and
    // win::infinite waits for as long as it takes.
    [[nodiscard]] IoResult<WaitResult> wait(std::uint32_t milliseconds);
    // GetExitCodeProcess: win::still_active while the child runs. linux: the exit status; a
    // child killed by terminate() reads as the code given there, one killed by another signal
    // as 128 plus the signal number.
    [[nodiscard]] IoResult<std::uint32_t> exit_code();
    // TerminateProcess: ends the child at once with `exit_code`.
    [[nodiscard]] IoResult<void> terminate(std::uint32_t exit_code);
    // Lets the child run on; this object no longer owns it.
    void disown();

private:
    friend IoResult<Process> create_process(const ProcessStart& start);
    void close();

    std::uint32_t id_ = 0;
#ifdef _WIN32
    void* process_ = nullptr;
    void* thread_ = nullptr;
#else
    bool reaped_ = false;
    std::uint32_t code_ = 0;
    std::optional<std::uint32_t> terminated_with_;
#endif
};

// CreateProcessW with bInheritHandles set only when std_handles is given; no current folder of
// its own (the child starts in the program's).
[[nodiscard]] IoResult<Process> create_process(const ProcessStart& start);

// The arguments a Windows program's C runtime makes of its command line: the program name up to
// the first blank or inside quotes; then arguments separated by blanks and tabs, where quotes
// group, 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote, and
// a doubled quote inside a quoted part gives one quote.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// GetEnvironmentVariableW of the program's own environment; absent when the variable is not set.
// linux: the value is taken as UTF-8; a byte that is not part of valid UTF-8 becomes an unpaired
// surrogate, so a value that is not valid Unicode stays recognisable as such.
[[nodiscard]] std::optional<std::u16string> environment_variable(std::u16string_view name);

} // namespace pellary
