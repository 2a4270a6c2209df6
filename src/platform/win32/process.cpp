// Child processes and pipes over Win32: CreateProcessW with an explicit handle list, a job object
// for a whole tree. Nothing here is emulated.
#include "platform/process.h"

#include "platform/win32/windows_headers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace pellary {
namespace {

// Must run straight after the failing call, before anything else can change the thread's last
// error.
IoError last_error(const char* operation) {
    return IoError::from_code(GetLastError(), operation);
}

HANDLE native(const OsHandle& handle) {
    return static_cast<HANDLE>(handle.get());
}

// Handles become inheritable only inside this lock and only for the moment of one start, so
// another thread's child never receives them.
std::mutex& inheritance_lock() {
    // A function-local static, built on first use and shared by every process start.
    static std::mutex lock;
    return lock;
}

// An attribute list naming the only handles the child may inherit. Its storage is released
// after the list is deleted, on every path.
class HandleList {
public:
    [[nodiscard]] static IoResult<std::unique_ptr<HandleList>> make(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        // This first call, with no list, only learns the needed size; its expected failure is
        // ignored. The attribute keeps a pointer to handles' data, not a copy, so the vector must
        // stay alive and unchanged until the process is started.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        auto list = std::unique_ptr<HandleList>(new HandleList(size));
        if (!InitializeProcThreadAttributeList(list->get(), 1, 0, &size)) {
            return std::unexpected(last_error("InitializeProcThreadAttributeList"));
        }
        // This is set only after a successful initialize, so the destructor deletes only a list
        // that was actually made.
        list->initialized_ = true;
        if (!UpdateProcThreadAttribute(list->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                       nullptr)) {
            return std::unexpected(last_error("UpdateProcThreadAttribute"));
        }
        return list;
    }
    ~HandleList() {
        if (initialized_) {
            DeleteProcThreadAttributeList(get());
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    }

private:
    // The storage is sized by the system's answer; as a member, it is freed only after the
    // destructor body has deleted the list.
    explicit HandleList(SIZE_T size) : storage_(std::make_unique<std::byte[]>(size)) {}
    std::unique_ptr<std::byte[]> storage_;
    bool initialized_ = false;
};

// Marks handles inheritable for the lifetime of this object.
class InheritableWhileStarting {
public:
    // Borrows the vector by reference, so the vector must outlive this object.
    explicit InheritableWhileStarting(const std::vector<HANDLE>& handles) : handles_(handles) {
        for (HANDLE handle : handles_) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    ~InheritableWhileStarting() {
        // Restoring the last error lets a CreateProcessW failure code survive until it is read
        // after the locked block.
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

// A job whose processes all end when its last handle closes.
IoResult<OsHandle> tree_job() {
    OsHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return std::unexpected(last_error("CreateJobObjectW"));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Only kill-on-close is set; the zeroed limits leave every other limit off.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(native(job), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        return std::unexpected(last_error("SetInformationJobObject"));
    }
    return job;
}

} // namespace

IoResult<Pipe> create_pipe(std::uint32_t buffer_size) {
    // Both ends start non-inheritable. They become inheritable only for the one start that passes
    // them as standard handles.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, buffer_size)) {
        return std::unexpected(last_error("CreatePipe"));
    }
    return Pipe{PipeEnd(read), PipeEnd(write)};
}

// The moved-from object keeps id 0 and empty handles, so its destructor has no child to end.
Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), process_(std::move(other.process_)),
      thread_(std::move(other.thread_)), job_(std::move(other.job_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // close() runs first, so assigning over a Process ends the child it held if that child is
        // still running.
        close();
        id_ = std::exchange(other.id_, 0);
        process_ = std::move(other.process_);
        thread_ = std::move(other.thread_);
        job_ = std::move(other.job_);
    }
    return *this;
}

Process::~Process() {
    close();
}

bool Process::valid() const {
    return process_.valid();
}

void Process::close() {
    // A child still running at close is terminated with exit code 1 and waited for. Any
    // zero-timeout answer other than WAIT_OBJECT_0, including a failed wait, leads here.
    if (process_ && WaitForSingleObject(native(process_), 0) != WAIT_OBJECT_0) {
        TerminateProcess(native(process_), 1);
        WaitForSingleObject(native(process_), INFINITE);
    }
    job_.reset(); // ends whatever the child started and left running
    thread_.reset();
    process_.reset();
    id_ = 0;
}

IoResult<WaitResult> Process::wait(std::uint32_t milliseconds) {
    // Any answer other than ended or timed out, such as WAIT_FAILED, becomes an error.
    switch (WaitForSingleObject(native(process_), milliseconds)) {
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
    // While the child runs, this succeeds with STILL_ACTIVE (259), so a code read before wait
    // reports Ended is not final.
    if (!GetExitCodeProcess(native(process_), &code)) {
        return std::unexpected(last_error("GetExitCodeProcess"));
    }
    return code;
}

IoResult<void> Process::terminate(std::uint32_t exit_code) {
    // With a job, every process in the tree ends with the same exit code; without one, only the
    // direct child ends.
    if (job_) {
        if (!TerminateJobObject(native(job_), exit_code)) {
            return std::unexpected(last_error("TerminateJobObject"));
        }
        return {};
    }
    if (!TerminateProcess(native(process_), exit_code)) {
        return std::unexpected(last_error("TerminateProcess"));
    }
    return {};
}

void Process::disown() {
    if (job_) {
        // A disowned tree runs on: the job no longer ends its processes when it closes.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        SetInformationJobObject(native(job_), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
        job_.reset();
    }
    // The handles are released without terminating anything, so the destructor's close finds no
    // process and leaves the child running.
    thread_.reset();
    process_.reset();
    id_ = 0;
}

IoResult<Process> create_process(const ProcessStart& start) {
    if (start.application.holds_nul()) {
        // The system would read the path only up to its NUL.
        return std::unexpected(IoError::from_code(ERROR_INVALID_NAME, "CreateProcessW"));
    }
    if (start.current_directory && start.current_directory->holds_nul()) {
        // A NUL in the current directory is reported as ERROR_DIRECTORY rather than as an invalid
        // name.
        return std::unexpected(IoError::from_code(ERROR_DIRECTORY, "CreateProcessW"));
    }
    std::u16string application = start.application.units();
    const wchar_t* current_directory =
        start.current_directory
            ? reinterpret_cast<const wchar_t*>(start.current_directory->units().c_str())
            : nullptr;
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::u16string command_line = start.command_line;
    // A null environment lets the child inherit this process's environment.
    void* environment =
        start.environment ? const_cast<char16_t*>(start.environment->c_str()) : nullptr;
    DWORD flags = start.creation_flags;

    STARTUPINFOEXW startup{};
    // Without standard handles, the plain STARTUPINFOW size is used and no extended flag is set.
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    std::vector<HANDLE> inherited;
    std::unique_ptr<HandleList> list;
    if (start.std_handles) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = native(start.std_handles->input);
        startup.StartupInfo.hStdOutput = native(start.std_handles->output);
        startup.StartupInfo.hStdError = native(start.std_handles->error);
        // Each handle is listed once: with input on one pipe end and output and error on the same
        // file, the list holds two handles.
        for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                              startup.StartupInfo.hStdError}) {
            if (std::ranges::find(inherited, handle) == inherited.end()) {
                inherited.push_back(handle);
            }
        }
        // inherited is declared before list and so is destroyed after it, keeping the data the
        // attribute points to alive for the list's whole life.
        auto made = HandleList::make(inherited);
        if (!made) {
            return std::unexpected(made.error());
        }
        list = std::move(*made);
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        startup.lpAttributeList = list->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    Process process;
    // The job is made before the process, so a failure here starts nothing.
    if (start.tree == ProcessTree::Whole) {
        auto job = tree_job();
        if (!job) {
            return std::unexpected(job.error());
        }
        process.job_ = std::move(*job);
        // Started suspended, so it cannot start a process of its own before it is in the job.
        flags |= CREATE_SUSPENDED;
    }

    PROCESS_INFORMATION info{};
    BOOL started = FALSE;
    {
        // The lock is taken before the handles become inheritable and released after inheritable's
        // destructor. The flags are therefore cleared before another thread can start a process.
        std::lock_guard lock(inheritance_lock());
        InheritableWhileStarting inheritable(inherited);
        // Inheritance is asked for only when a handle list exists, and the list then limits the
        // child to those handles. With FALSE, the child inherits no handles.
        started = CreateProcessW(reinterpret_cast<const wchar_t*>(application.c_str()),
                                 reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr,
                                 inherited.empty() ? FALSE : TRUE, flags, environment,
                                 current_directory, &startup.StartupInfo, &info);
    }
    if (!started) {
        // The error also carries the application's text, naming what failed to start.
        return std::unexpected(
            IoError::from_code(GetLastError(), "CreateProcessW", start.application.text()));
    }
    // From here process owns both handles, so they close with it on every return.
    process.id_ = info.dwProcessId;
    process.process_ = OsHandle(info.hProcess);
    process.thread_ = OsHandle(info.hThread);
    if (process.job_) {
        // On failure the owner going away ends the suspended child.
        if (!AssignProcessToJobObject(native(process.job_), native(process.process_))) {
            return std::unexpected(last_error("AssignProcessToJobObject"));
        }
        // ResumeThread returns (DWORD)-1 on failure; any other value is the previous suspend
        // count.
        if (ResumeThread(native(process.thread_)) == static_cast<DWORD>(-1)) {
            return std::unexpected(last_error("ResumeThread"));
        }
    }
    return process;
}

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    const std::u16string key(name);
    // The buffer starts at 256 units and grows as the system asks.
    std::u16string value(256, u'\0');
    for (;;) {
        // The last error is cleared first, so a stale ERROR_ENVVAR_NOT_FOUND cannot make an empty
        // variable look absent.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(key.c_str()),
                                                     reinterpret_cast<wchar_t*>(value.data()),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            // A zero length without the not-found code is taken as a variable set to an empty
            // value.
            return std::u16string();
        }
        // A length below the buffer size is the value's length without the NUL. Otherwise it is
        // the size needed, so a 300-unit value first answers 301, then 300.
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

} // namespace pellary
