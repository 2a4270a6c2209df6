#include "platform/process.h"

#include "platform/win32/windows_headers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace pellary {
namespace {

IoError last_error(const char* operation) {
    return IoError::from_code(GetLastError(), operation);
}

HANDLE native(const PipeEnd& pipe) {
    return static_cast<HANDLE>(pipe.get());
}

// Handles become inheritable only inside this lock and only for the moment of one start, so
// another thread's child never receives them.
std::mutex& inheritance_lock() {
    static std::mutex lock;
    return lock;
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        delete[] reinterpret_cast<std::byte*>(list);
    }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An attribute list naming the only handles the child may inherit.
IoResult<AttributeList> handle_list(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* storage = new std::byte[size];
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage);
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        const IoError error = last_error("InitializeProcThreadAttributeList");
        delete[] storage;
        return std::unexpected(error);
    }
    AttributeList list(raw);
    if (!UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return std::unexpected(last_error("UpdateProcThreadAttribute"));
    }
    return list;
}

// Marks handles inheritable for the lifetime of this object.
class InheritableWhileStarting {
public:
    explicit InheritableWhileStarting(const std::vector<HANDLE>& handles) : handles_(handles) {
        for (HANDLE handle : handles_) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    ~InheritableWhileStarting() {
        const DWORD saved = GetLastError();
        for (HANDLE handle : handles_) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
        SetLastError(saved);
    }
    InheritableWhileStarting(const InheritableWhileStarting&) = delete;
    InheritableWhileStarting& operator=(const InheritableWhileStarting&) = delete;

private:
    const std::vector<HANDLE>& handles_;
};

void close_native(void*& handle) {
    if (handle != nullptr) {
        const DWORD saved = GetLastError();
        CloseHandle(static_cast<HANDLE>(handle));
        SetLastError(saved);
        handle = nullptr;
    }
}

} // namespace

void PipeTraits::close(Native handle) {
    const DWORD saved = GetLastError();
    CloseHandle(static_cast<HANDLE>(handle));
    SetLastError(saved);
}

IoResult<Pipe> create_pipe(std::uint32_t buffer_size) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, buffer_size)) {
        return std::unexpected(last_error("CreatePipe"));
    }
    return Pipe{PipeEnd(read), PipeEnd(write)};
}

IoResult<std::size_t> read_pipe(const PipeEnd& pipe, std::span<std::byte> buffer) {
    DWORD count = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x40000000));
    if (!ReadFile(native(pipe), buffer.data(), ask, &count, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) {
            return 0; // every writer closed its end: the end of the data
        }
        return std::unexpected(IoError::from_code(error, "ReadFile"));
    }
    return count;
}

IoResult<std::size_t> write_pipe(const PipeEnd& pipe, std::span<const std::byte> bytes) {
    DWORD count = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x40000000));
    if (!WriteFile(native(pipe), bytes.data(), ask, &count, nullptr)) {
        return std::unexpected(last_error("WriteFile"));
    }
    return count;
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), process_(std::exchange(other.process_, nullptr)),
      thread_(std::exchange(other.thread_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close();
        id_ = std::exchange(other.id_, 0);
        process_ = std::exchange(other.process_, nullptr);
        thread_ = std::exchange(other.thread_, nullptr);
    }
    return *this;
}

Process::~Process() {
    close();
}

bool Process::valid() const {
    return process_ != nullptr;
}

void Process::close() {
    if (process_ != nullptr && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
    }
    close_native(thread_);
    close_native(process_);
    id_ = 0;
}

IoResult<WaitResult> Process::wait(std::uint32_t milliseconds) {
    switch (WaitForSingleObject(process_, milliseconds)) {
    case WAIT_OBJECT_0:
        return WaitResult::Ended;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return std::unexpected(last_error("WaitForSingleObject"));
    }
}

IoResult<std::uint32_t> Process::exit_code() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) {
        return std::unexpected(last_error("GetExitCodeProcess"));
    }
    return code;
}

IoResult<void> Process::terminate(std::uint32_t exit_code) {
    if (!TerminateProcess(process_, exit_code)) {
        return std::unexpected(last_error("TerminateProcess"));
    }
    return {};
}

void Process::disown() {
    close_native(thread_);
    close_native(process_);
    id_ = 0;
}

IoResult<Process> create_process(const ProcessStart& start) {
    std::u16string application = start.application.units();
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::u16string command_line = start.command_line;
    void* environment =
        start.environment ? const_cast<char16_t*>(start.environment->c_str()) : nullptr;
    DWORD flags = start.creation_flags;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    std::vector<HANDLE> inherited;
    AttributeList list;
    if (start.std_handles) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = native(start.std_handles->input);
        startup.StartupInfo.hStdOutput = native(start.std_handles->output);
        startup.StartupInfo.hStdError = native(start.std_handles->error);
        for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                              startup.StartupInfo.hStdError}) {
            if (std::ranges::find(inherited, handle) == inherited.end()) {
                inherited.push_back(handle);
            }
        }
        auto made = handle_list(inherited);
        if (!made) {
            return std::unexpected(made.error());
        }
        list = std::move(*made);
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        startup.lpAttributeList = list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    {
        std::lock_guard lock(inheritance_lock());
        InheritableWhileStarting inheritable(inherited);
        started = CreateProcessW(reinterpret_cast<const wchar_t*>(application.c_str()),
                                 reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                                 inherited.empty() ? FALSE : TRUE, flags, environment, nullptr,
                                 &startup.StartupInfo, &info);
    }
    if (!started) {
        return std::unexpected(last_error("CreateProcessW"));
    }
    Process process;
    process.id_ = info.dwProcessId;
    process.process_ = info.hProcess;
    process.thread_ = info.hThread;
    return process;
}

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    const std::u16string key(name);
    std::u16string value(256, u'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(key.c_str()),
                                                     reinterpret_cast<wchar_t*>(value.data()),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::u16string();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

} // namespace pellary
