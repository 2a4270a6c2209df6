// Child processes and pipes emulated over posix_spawn and pipe2. It cannot keep a process that
// leaves its process group inside a whole tree, as a job object would.
#include "platform/process.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pellary {
namespace {

IoError errno_error(int error, const char* operation) {
    return IoError::from_code(posix::win_code_from_errno(error), operation);
}

// A write to a pipe without a reader must fail, not end the program: Windows reports it as an
// error of WriteFile. The child gets the default action back (see create_process).
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

// Keeps pipe ends off descriptors 0 to 2, which the program may have closed: the child's
// standard descriptors are set up by number and must not collide with its pipe ends.
IoResult<int> above_standard(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) {
        return std::unexpected(errno_error(error, "CreatePipe"));
    }
    return moved;
}

std::string utf8(std::u16string_view units) {
    return to_utf8_lossy(units);
}

std::vector<std::string> block_entries(const std::u16string& block) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < block.size() && block[at] != u'\0') {
        const std::size_t end = std::min(block.find(u'\0', at), block.size());
        entries.push_back(utf8(std::u16string_view(block).substr(at, end - at)));
        at = end + 1;
    }
    return entries;
}

// The exit code of an ended child as GetExitCodeProcess would give it.
std::uint32_t decode_end(const siginfo_t& info,
                         const std::optional<std::uint32_t>& terminated_with) {
    if (info.si_code == CLD_EXITED) {
        return static_cast<std::uint32_t>(info.si_status);
    }
    if (terminated_with && info.si_status == SIGKILL) {
        return *terminated_with;
    }
    return 128 + static_cast<std::uint32_t>(info.si_status);
}

// Whether the child has ended, without reaping it: the zombie keeps its process id, and the id
// of the group it leads, from being handed to another process.
IoResult<std::optional<siginfo_t>> peek_end(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                     WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
            if (info.si_pid == pid) {
                return info;
            }
            return std::nullopt;
        }
        if (errno != EINTR) {
            return std::unexpected(errno_error(errno, "WaitForSingleObject"));
        }
    }
}

// Blocking waitpid that survives signals.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

IoResult<Pipe> create_pipe(std::uint32_t buffer_size) {
    ignore_sigpipe();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno_error(errno, "CreatePipe"));
    }
    auto read_fd = above_standard(fds[0]);
    auto write_fd = above_standard(fds[1]);
    Pipe pipe{PipeEnd(read_fd.value_or(-1)), PipeEnd(write_fd.value_or(-1))};
    if (!read_fd) {
        return std::unexpected(read_fd.error());
    }
    if (!write_fd) {
        return std::unexpected(write_fd.error());
    }
    const int capacity = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<std::uint32_t>(capacity) < buffer_size &&
        ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(buffer_size)) < 0) {
        return std::unexpected(errno_error(errno, "CreatePipe"));
    }
    return pipe;
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), code_(other.code_),
      terminated_with_(other.terminated_with_), whole_tree_(other.whole_tree_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close();
        id_ = std::exchange(other.id_, 0);
        code_ = other.code_;
        terminated_with_ = other.terminated_with_;
        whole_tree_ = other.whole_tree_;
    }
    return *this;
}

Process::~Process() {
    close();
}

bool Process::valid() const {
    return id_ != 0;
}

void Process::close() {
    if (valid()) {
        const pid_t pid = static_cast<pid_t>(id_);
        if (whole_tree_) {
            ::kill(-pid, SIGKILL); // whatever the child started and left running
        }
        if (!code_) {
            ::kill(pid, SIGKILL);
        }
        reap(pid);
    }
    id_ = 0;
}

IoResult<WaitResult> Process::wait(std::uint32_t milliseconds) {
    if (!valid()) {
        return std::unexpected(
            IoError::from_code(win::error_invalid_handle, "WaitForSingleObject"));
    }
    const pid_t pid = static_cast<pid_t>(id_);
    // No descriptor stands for a child here, so a timed wait polls.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!code_) {
        auto ended = peek_end(pid, milliseconds == win::infinite);
        if (!ended) {
            return std::unexpected(ended.error());
        }
        if (*ended) {
            code_ = decode_end(**ended, terminated_with_);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return WaitResult::TimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WaitResult::Ended;
}

IoResult<std::uint32_t> Process::exit_code() {
    auto ended = wait(0);
    if (!ended) {
        return std::unexpected(IoError::from_code(ended.error().code(), "GetExitCodeProcess"));
    }
    return *ended == WaitResult::Ended ? *code_ : win::still_active;
}

IoResult<void> Process::terminate(std::uint32_t exit_code) {
    if (!valid()) {
        return std::unexpected(IoError::from_code(win::error_invalid_handle, "TerminateProcess"));
    }
    const pid_t pid = static_cast<pid_t>(id_);
    if (whole_tree_) {
        // A job may be terminated after its first process has ended; an empty group is no error.
        if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) {
            return std::unexpected(errno_error(errno, "TerminateJobObject"));
        }
    } else {
        // Windows refuses to terminate a process that has already ended.
        if (wait(0).value_or(WaitResult::TimedOut) == WaitResult::Ended) {
            return std::unexpected(
                IoError::from_code(win::error_access_denied, "TerminateProcess"));
        }
        // The child is not reaped yet, so the signal cannot reach another process.
        if (::kill(pid, SIGKILL) != 0) {
            return std::unexpected(errno_error(errno, "TerminateProcess"));
        }
    }
    if (!code_) {
        terminated_with_ = exit_code;
    }
    return {};
}

void Process::disown() {
    if (valid()) {
        const pid_t pid = static_cast<pid_t>(id_);
        try {
            std::thread([pid] { reap(pid); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the child stays a zombie until the program ends.
        }
    }
    id_ = 0;
}

IoResult<Process> create_process(const ProcessStart& start) {
    auto host_path = posix::host_path_of(start.application);
    if (!host_path) {
        return std::unexpected(IoError::from_code(host_path.error().code(), "CreateProcessW"));
    }

    std::optional<std::string> host_folder;
    if (start.current_directory) {
        // Windows refuses a current folder that is not an existing folder with ERROR_DIRECTORY;
        // a failed chdir in posix_spawn would read as a missing program.
        auto folder = posix::host_path_of(*start.current_directory);
        struct stat info {};
        if (!folder || ::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return std::unexpected(IoError::from_code(win::error_directory, "CreateProcessW"));
        }
        host_folder = std::move(*folder);
    }

    std::vector<std::string> arguments;
    for (const std::u16string& argument : split_command_line(start.command_line)) {
        arguments.push_back(utf8(argument));
    }
    std::vector<std::string> environment;
    if (start.environment) {
        environment = block_entries(*start.environment);
        const bool has_prefix = std::ranges::any_of(environment, [](const std::string& entry) {
            return entry.starts_with("PELLARY_PREFIX=");
        });
        if (!has_prefix) {
            environment.push_back("PELLARY_PREFIX=" + posix::prefix_dir());
        }
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    if (start.std_handles) {
        ::posix_spawn_file_actions_adddup2(&actions, start.std_handles->input.get(), 0);
        ::posix_spawn_file_actions_adddup2(&actions, start.std_handles->output.get(), 1);
        ::posix_spawn_file_actions_adddup2(&actions, start.std_handles->error.get(), 2);
    } else {
        // A Windows child without standard handles has none; here they lead nowhere.
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (host_folder) {
        ::posix_spawn_file_actions_addchdir_np(&actions, host_folder->c_str());
    }
    // Descriptors that some library opened without close-on-exec must not leak either.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t no_signals;
    ::sigemptyset(&no_signals);
    sigset_t default_signals;
    ::sigemptyset(&default_signals);
    ::sigaddset(&default_signals, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.tree == ProcessTree::Whole) {
        ::posix_spawnattr_setpgroup(&attributes, 0); // the child leads a group of its own
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attributes, spawn_flags);

    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, host_path->c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected(
            IoError::from_code(posix::win_code_from_errno(error, *host_path), "CreateProcessW"));
    }
    Process process;
    process.id_ = static_cast<std::uint32_t>(pid);
    process.whole_tree_ = start.tree == ProcessTree::Whole;
    return process;
}

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    const char* value = std::getenv(utf8(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view bytes(value);
    std::u16string units;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t at = pos;
        const char32_t cp = next_code_point(bytes, pos);
        if (cp == 0xFFFD && pos - at == 1) {
            units.push_back(static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(bytes[at])));
        } else if (cp >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return units;
}

} // namespace pellary
