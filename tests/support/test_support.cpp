/*
 * Makes a uniquely named folder under the system temp directory for each test and removes it
 * again, and maps its host paths to the Windows paths the program sees: unchanged on windows,
 * through the prefix's drive table on linux. On linux the folder also swaps PELLARY_PREFIX for a
 * prefix inside itself and puts the old value back when destroyed, so every path helper answers
 * relative to the newest live folder. PipeAtPath puts something at a .vhdx path whose reads wait;
 * its bounded() calls release_waiters over and over until stuck work ends. The remaining helpers
 * read trees and files, count handles, and on linux run host commands and make special files.
 */
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"
#else
#include "platform/posix/prefix.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pellary::testing {
namespace {

// The steady clock's count plus a process-wide counter: two folders made in the same tick still
// differ, e.g. pellary-test-123456-0 and pellary-test-123456-1.
std::filesystem::path unique_folder() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "pellary-test-" << stamp << "-" << counter++;
    return std::filesystem::temp_directory_path() / name.str();
}

} // namespace

TempFolder::TempFolder() : host_(unique_folder()) {
    std::filesystem::create_directories(host_);
    // canonical needs an existing path, hence only after create_directories; it resolves any links
    // in the temp directory's path.
    host_ = std::filesystem::canonical(host_);
#ifndef _WIN32
    // The earlier value is saved for the destructor; with two folders alive, the second saves the
    // first's prefix, so destroying them in reverse order restores each in turn.
    if (const char* prefix = std::getenv("PELLARY_PREFIX")) {
        had_prefix_ = true;
        saved_prefix_ = prefix;
    }
    ::setenv("PELLARY_PREFIX", (host_ / ".prefix").c_str(), 1);
    // The stand-ins are built beside the tests.
    const std::string tools = posix::executable_dir();
    // A failure is only a non-fatal expectation, so construction goes on with whatever prefix
    // exists.
    auto made = posix::ensure_prefix({tools + "/pellary-psim", tools + "/pellary-explorer"});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
#endif
}

// The environment is restored before the folder goes; remove_all takes an error_code so the
// destructor never throws, and a folder it cannot remove is left behind.
TempFolder::~TempFolder() {
#ifndef _WIN32
    if (had_prefix_) {
        ::setenv("PELLARY_PREFIX", saved_prefix_.c_str(), 1);
    } else {
        ::unsetenv("PELLARY_PREFIX");
    }
#endif
    std::error_code ignored;
    std::filesystem::remove_all(host_, ignored);
}

WinPath win_path_of(const std::filesystem::path& host) {
#ifdef _WIN32
    return WinPath(host.u16string());
#else
    // A host path that no drive covers gives an empty WinPath.
    return posix::windows_path_of(host.string()).value_or(WinPath());
#endif
}

WinPath TempFolder::win() const {
    return win_path_of(host_);
}

std::filesystem::path TempFolder::host(std::string_view relative) const {
    // From UTF-8 on both targets (a narrow path is the ANSI code page on windows).
    const std::u8string utf8(relative.begin(), relative.end());
    // make_preferred turns '/' into '\' on windows and changes nothing on linux.
    return host_ / std::filesystem::path(utf8).make_preferred();
}

WinPath TempFolder::win(std::string_view relative) const {
    // "a/b.txt" becomes "a\b.txt" and is joined to the folder's own Windows path.
    std::string text(relative);
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    return win().join(WinPath::from_utf8(text));
}

void TempFolder::write(std::string_view relative, std::string_view content) const {
    const auto path = host(relative);
    std::filesystem::create_directories(path.parent_path());
    // Binary, so the bytes land unchanged; a failed open or write goes unreported.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempFolder::read(std::string_view relative) const {
    return read_host_file(host(relative));
}

bool TempFolder::exists(std::string_view relative) const {
    std::error_code ignored;
    // symlink_status, so a dangling link still counts as present; an error answers false.
    return std::filesystem::exists(std::filesystem::symlink_status(host(relative), ignored));
}

#ifdef _WIN32
PipeAtPath::PipeAtPath(const TempFolder&, PipeWriter) {
    static std::atomic<int> counter{0};
    // The process id and counter keep names apart between tests and processes; the .vhdx ending
    // lets it pass as an image path.
    const std::wstring name = L"\\\\.\\pipe\\pellary-test-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L".vhdx";
    path_ = WinPath(std::u16string(name.begin(), name.end()));
    // Every client open takes an instance of its own.
    for (int i = 0; i < 32; ++i) {
        // Thirty-two instances, so up to thirty-two client opens find one waiting; an instance
        // that cannot be made fails the test and is left out.
        HANDLE instance =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        EXPECT_NE(instance, INVALID_HANDLE_VALUE) << "CreateNamedPipeW: " << GetLastError();
        if (instance != INVALID_HANDLE_VALUE) {
            instances_.push_back(instance);
        }
    }
}

PipeAtPath::~PipeAtPath() {
    for (void* instance : instances_) {
        CloseHandle(instance);
    }
}

void PipeAtPath::release_waiters() {
    // Closing the server's ends breaks every client's pipe, a waiting read included.
    for (void* instance : instances_) {
        CloseHandle(instance);
    }
    // Cleared so the destructor does not close the same handles a second time.
    instances_.clear();
}
#else
PipeAtPath::PipeAtPath(const TempFolder& folder, PipeWriter writer)
    : host_(folder.host("pipe.vhdx")) {
    // A failure is recorded, but host_ is already set, so the destructor still tries the removal.
    EXPECT_EQ(::mkfifo(host_.c_str(), 0644), 0) << "mkfifo: " << errno;
    path_ = folder.win("pipe.vhdx");
    if (writer == PipeWriter::Held) {
        // Opened for reading too, a FIFO's end opens without waiting for a reader.
        writer_ = ::open(host_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(writer_, 0) << "open: " << errno;
    }
}

PipeAtPath::~PipeAtPath() {
    if (writer_ >= 0) {
        ::close(writer_);
    }
    std::error_code ignored;
    std::filesystem::remove(host_, ignored);
}

void PipeAtPath::release_waiters() {
    if (writer_ >= 0) {
        ::close(std::exchange(writer_, -1));
    }
    // An open for reading waits for a writer, an open for writing for a reader: one of each
    // comes, and a read then finds the end of the data.
    for (const int mode : {O_WRONLY, O_RDONLY}) {
        // Non-blocking, so this thread never waits itself; with no reader the write-only open
        // fails, and that failure is ignored.
        const int fd = ::open(host_.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}
#endif

WinPath volume_root(const TempFolder& folder, std::string_view relative) {
    std::filesystem::create_directories(folder.host(relative));
#ifdef _WIN32
    return WinPath(folder.win(relative).units() + u"\\");
#else
    // Always the letter v, so every call answers "V:\".
    auto linked = posix::set_drive_link('v', folder.host(relative).string());
    EXPECT_TRUE(linked.has_value()) << (linked ? "" : linked.error().text());
    return WinPath::from_utf8("V:\\");
#endif
}

std::map<std::string, std::string> read_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    if (!std::filesystem::exists(root, error)) {
        return tree;
    }
    // increment(error) rather than ++, so an unreadable entry ends the walk instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Forward slashes on both targets, e.g. "sub/file.txt".
        const std::string relative = it->path().lexically_relative(root).generic_string();
        // Checked before is_directory, which follows the link, so a link to a folder shows as
        // "<link>".
        if (it->is_symlink()) {
            tree[relative] = "<link>";
        } else if (it->is_directory()) {
            tree[relative] = "<folder>";
        } else if (!it->is_regular_file()) {
            tree[relative] = "<special>"; // a named pipe's read would wait for a writer
        } else {
            tree[relative] = read_host_file(it->path());
        }
    }
    return tree;
}

std::string read_host_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version; Windows' does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::size_t open_handle_count() {
#ifdef _WIN32
    DWORD count = 0;
    // A failed call leaves the count at zero.
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    std::size_t count = 0;
    // The count includes "." and ".." and the descriptor of the open directory itself.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
#endif
}

#ifndef _WIN32
CommandResult run_command(const std::string& command) {
    CommandResult result;
    // 2>&1 puts standard error into the same output; if popen fails, the result keeps exit code -1
    // and no output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal answers -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string checked_vhdx_info(const std::filesystem::path& image) {
    const std::string quoted = "'" + image.string() + "'";
    const auto check = run_command("qemu-img check -f vhdx " + quoted);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    const auto info = run_command("qemu-img info --output=json " + quoted);
    EXPECT_EQ(info.exit_code, 0) << info.output;
    // A failed check only fails the test; the info text is still answered when info itself
    // succeeds.
    return info.exit_code == 0 ? info.output : std::string();
}

bool make_special(const std::filesystem::path& path, SpecialKind kind) {
    switch (kind) {
    case SpecialKind::NamedPipe:
        return ::mkfifo(path.c_str(), 0644) == 0;
    case SpecialKind::Device:
        return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    case SpecialKind::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path needs room for the terminating zero, so the path must be shorter than the
        // field.
        if (path.native().size() >= sizeof address.sun_path) {
            return false;
        }
        std::strcpy(address.sun_path, path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return bound;
    }
    }
    // Reached only for a value outside the enum's listed kinds.
    return false;
}
#endif

} // namespace pellary::testing
