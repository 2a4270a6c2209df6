// Child processes and the anonymous pipes that connect them, through Win32-shaped calls.
//
// create_process takes what CreateProcessW takes: the application path, the command line, an
// optional UTF-16 environment block, creation flags, and the standard handles of the child. A
// child inherits exactly the handles listed for it (its three pipe ends, or none at all);
// everything else the program holds stays private. Pipes are created uninheritable, so a pipe
// end can only reach a child through that list. A pipe end is an OsHandle like a file's and is
// read and written with the file calls (read_file, write_file, read_to_end, write_all): a read
// answers 0 once every writer has closed its end, and a write without a reader fails with
// error_no_data.
//
// A Process is move-only and owns the child until it has been seen to end (wait() answered
// Ended) or was disowned. Destroying a Process that owns a running child terminates it and
// waits for its end, so no child outlives a forgotten owner by accident; a child that should
// run on (File Explorer) is disowned explicitly. A child started with ProcessTree::Whole
// takes every process it starts along: terminate() ends them all, and so does its owner going
// away, so none of them can hold on to the child's pipes.
//
// Failures are IoErrors carrying the Win32 code of the failing call.
//
// windows: CreatePipe, CreateProcessW (STARTUPINFOEX with the handle list), WaitForSingleObject,
// GetExitCodeProcess, TerminateProcess; a whole tree is a job object that kills its processes
// when its last handle closes. The listed handles are inheritable only for the moment of the
// start, under one process-wide lock, so a child started at the same moment by another thread
// never receives them.
// linux: the same calls emulated. The command line is split into arguments by the Windows rules
// (split_command_line), the environment block becomes the child's environment (plus
// PELLARY_PREFIX, the emulated machine the child belongs to, as Wine passes on its prefix),
// the application path and the current folder are mapped through the prefix, and the child is
// started with posix_spawn with every descriptor above the standard three closed (a child
// without handles gets /dev/null as its standard three); creation flags have no effect. A whole
// tree is a process group led by the child; a process that leaves the group leaves the tree,
// which a job object would not allow. Pipes are close-on-exec and writing to a pipe without a
// reader fails instead of raising SIGPIPE. A disowned child is reaped in the background, so none
// is left a zombie.
#pragma once

#include "platform/files.h"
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

using PipeEnd = OsHandle;

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

// CreatePipe. The pipe buffers at least `buffer_size` bytes, so a write of that many bytes
// completes without a reader. Both ends are uninheritable.
[[nodiscard]] IoResult<Pipe> create_pipe(std::uint32_t buffer_size);

namespace win {
inline constexpr std::uint32_t create_unicode_environment = 0x00000400;
inline constexpr std::uint32_t create_no_window = 0x08000000;
inline constexpr std::uint32_t infinite = 0xFFFFFFFF;
inline constexpr std::uint32_t still_active = 259;
} // namespace win

// Whether the processes the child starts belong to its Process.
enum class ProcessTree : std::uint8_t { ChildOnly, Whole };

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
    // The child's current folder; absent: the program's. Anything but an existing folder fails
    // the start with error_directory.
    std::optional<WinPath> current_directory = std::nullopt;
    std::uint32_t creation_flags = 0;
    // Absent: the child inherits no handle at all.
    std::optional<StdHandles> std_handles;
    ProcessTree tree = ProcessTree::ChildOnly;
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
    // TerminateProcess: ends the child at once with `exit_code`. For a whole tree
    // (TerminateJobObject) every process of it ends, also after the child itself has ended.
    [[nodiscard]] IoResult<void> terminate(std::uint32_t exit_code);
    // Lets the child run on; this object no longer owns it.
    void disown();

private:
    friend IoResult<Process> create_process(const ProcessStart& start);
    void close();

    std::uint32_t id_ = 0;
#ifdef _WIN32
    OsHandle process_;
    OsHandle thread_;
    OsHandle job_; // only for a whole tree
#else
    // The child is reaped only when its owner lets it go, so neither its process id nor its
    // group's id can pass to another process while a signal may still be sent to them.
    std::optional<std::uint32_t> code_; // known once it has been seen to end
    std::optional<std::uint32_t> terminated_with_;
    bool whole_tree_ = false;
#endif
};

// CreateProcessW with bInheritHandles set only when std_handles is given.
[[nodiscard]] IoResult<Process> create_process(const ProcessStart& start);

// The arguments a Windows program's C runtime makes of its command line: the program name up to
// the first blank or inside quotes; then arguments separated by blanks and tabs, where quotes
// group, 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote, and
// a doubled quote inside a quoted part gives one quote.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// One argument written so that split_command_line gives it back: unchanged, unless it is empty or
// holds a blank or a tab, when it is enclosed in quotes; a quote inside is escaped, and the
// backslashes before a quote (the closing one included) are doubled.
[[nodiscard]] std::u16string quote_argument(std::u16string_view argument);

// GetEnvironmentVariableW of the program's own environment; absent when the variable is not set.
// linux: the value is taken as UTF-8; a byte that is not part of valid UTF-8 becomes an unpaired
// surrogate, so a value that is not valid Unicode stays recognisable as such.
[[nodiscard]] std::optional<std::u16string> environment_variable(std::u16string_view name);

} // namespace pellary
