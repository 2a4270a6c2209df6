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

std::uint32_t decode_status(int status, const std::optional<std::uint32_t>& terminated_with) {
    if (WIFEXITED(status)) {
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        if (terminated_with && WTERMSIG(status) == SIGKILL) {
            return *terminated_with;
        }
        return 128 + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return 0;
}

// Blocking waitpid that survives signals; the status, or -1 when the child cannot be waited for.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace

void PipeTraits::close(Native fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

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

IoResult<std::size_t> read_pipe(const PipeEnd& pipe, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = posix::host_calls().read(pipe.get(), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::unexpected(errno_error(errno, "ReadFile"));
        }
    }
}

IoResult<std::size_t> write_pipe(const PipeEnd& pipe, std::span<const std::byte> bytes) {
    ignore_sigpipe();
    for (;;) {
        const ssize_t count = posix::host_calls().write(pipe.get(), bytes.data(), bytes.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::unexpected(errno_error(errno, "WriteFile"));
        }
    }
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), reaped_(other.reaped_), code_(other.code_),
      terminated_with_(other.terminated_with_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close();
        id_ = std::exchange(other.id_, 0);
        reaped_ = other.reaped_;
        code_ = other.code_;
        terminated_with_ = other.terminated_with_;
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
    if (valid() && !reaped_) {
        ::kill(static_cast<pid_t>(id_), SIGKILL);
        wait_blocking(static_cast<pid_t>(id_));
    }
    id_ = 0;
}

IoResult<WaitResult> Process::wait(std::uint32_t milliseconds) {
    if (!valid()) {
        return std::unexpected(
            IoError::from_code(win::error_invalid_handle, "WaitForSingleObject"));
    }
    if (reaped_) {
        return WaitResult::Ended;
    }
    const pid_t pid = static_cast<pid_t>(id_);
    if (milliseconds == win::infinite) {
        const int status = wait_blocking(pid);
        if (status < 0) {
            return std::unexpected(errno_error(errno, "WaitForSingleObject"));
        }
        reaped_ = true;
        code_ = decode_status(status, terminated_with_);
        return WaitResult::Ended;
    }
    // No descriptor stands for a child here, so a timed wait polls.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped_ = true;
            code_ = decode_status(status, terminated_with_);
            return WaitResult::Ended;
        }
        if (done < 0 && errno != EINTR) {
            return std::unexpected(errno_error(errno, "WaitForSingleObject"));
        }
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return WaitResult::TimedOut;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

IoResult<std::uint32_t> Process::exit_code() {
    auto ended = wait(0);
    if (!ended) {
        return std::unexpected(IoError::from_code(ended.error().code(), "GetExitCodeProcess"));
    }
    return *ended == WaitResult::Ended ? code_ : win::still_active;
}

IoResult<void> Process::terminate(std::uint32_t exit_code) {
    if (!valid() || reaped_) {
        // Windows refuses to terminate a process that has already ended.
        return std::unexpected(IoError::from_code(win::error_access_denied, "TerminateProcess"));
    }
    // An unreaped child keeps its pid, so the signal cannot reach another process.
    if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0) {
        return std::unexpected(errno_error(errno, "TerminateProcess"));
    }
    terminated_with_ = exit_code;
    return {};
}

void Process::disown() {
    if (valid() && !reaped_) {
        const pid_t pid = static_cast<pid_t>(id_);
        try {
            std::thread([pid] { wait_blocking(pid); }).detach();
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
    // Descriptors that some library opened without close-on-exec must not leak either.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t no_signals;
    ::sigemptyset(&no_signals);
    sigset_t default_signals;
    ::sigemptyset(&default_signals);
    ::sigaddset(&default_signals, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &default_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
