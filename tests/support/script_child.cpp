// pellary-script-child: a child program for the runner's tests on both targets. Tests install
// it as powershell.exe in a Windows directory of their own and describe what it should do in
// scenario.json in that Windows directory:
//   "input": "read" (to the end, the default), "close" (close it unread) or "ignore";
//   "delayMs": a pause before the input is touched;
//   "report": answer with a result line holding its arguments, its environment, its current
//             folder, the input it read as hexadecimal and, on linux, its open descriptors;
//   "flood": that many bytes of junk (with invalid UTF-8) on both streams first;
//   "output" / "errorOutput": raw text for standard output / standard error;
//   "sleepMs": a pause after the output; "exitCode": the exit code;
//   "grandchildMs": first start a copy of itself that holds the standard handles for that long
//             and writes its process id to grandchild.pid.
// Started as "<program> hold descriptor|mapping <host file>" on linux, it holds that file open or
// mapped from a second thread once its first thread has ended, and writes its process id to
// holder.pid then.
// It always writes its process id to child.pid beside the scenario.
#include "platform/files.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/win_constants.h"
#include "support/test_helpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"
#else
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using namespace pellary;

std::uint32_t own_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

std::string read_file_text(const WinPath& path) {
    auto file = create_file(path, win::generic_read, win::file_share_read, win::open_existing, 0);
    if (!file) {
        return {};
    }
    return read_to_end(*file).value_or(std::string());
}

void write_file_text(const WinPath& path, std::string_view text) {
    auto file = create_file(path, win::generic_write, 0, win::create_always, 0);
    if (file) {
        (void)write_all(*file, std::as_bytes(std::span(text.data(), text.size())));
    }
}

void write_stream(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string junk(std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "junk \xff\xfe\x80 PELLARY_RESULT{} pellary_result {}\r\n";
    }
    return text;
}

// A process of the child's own tree that keeps the child's standard handles open.
void start_grandchild(const WinPath& program, std::uint32_t milliseconds) {
#ifdef _WIN32
    OsHandle input(GetStdHandle(STD_INPUT_HANDLE));
    OsHandle output(GetStdHandle(STD_OUTPUT_HANDLE));
    OsHandle error(GetStdHandle(STD_ERROR_HANDLE));
#else
    OsHandle input(0);
    OsHandle output(1);
    OsHandle error(2);
#endif
    auto grandchild = create_process({.application = program,
                                      .command_line = u"\"" + program.units() + u"\" grandchild " +
                                                      to_utf16(std::to_string(milliseconds)),
                                      .environment = std::nullopt,
                                      .creation_flags = 0,
                                      .std_handles = StdHandles{input, output, error}});
    // Borrowed, not owned: the child goes on writing to them.
    (void)input.release();
    (void)output.release();
    (void)error.release();
    if (grandchild) {
        grandchild->disown();
    }
}

#ifndef _WIN32
// Once a process's first thread has ended, what the process holds shows only under its other
// threads in /proc: its own fd and maps show nothing.
[[noreturn]] void hold_without_first_thread(const WinPath& folder, std::string_view how,
                                            const char* file) {
    const int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "h", 1) != 1) {
        std::_Exit(3);
    }
    if (how == "mapping") {
        if (::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
            std::_Exit(3);
        }
        ::close(fd);
    }
    std::thread([folder] {
        // The first thread shows as a zombie once it has let go of its descriptors and memory.
        for (;;) {
            std::ifstream stat("/proc/self/stat");
            std::string line;
            std::getline(stat, line);
            const auto name_end = line.rfind(')');
            if (name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        write_file_text(folder.join(u"holder.pid"), std::to_string(own_process_id()));
        std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    ::pthread_exit(nullptr);
}
#endif

} // namespace

int main(int argc, char** argv, char** envp) {
    // The bytes exactly as they travel, without the C runtime's line-end translation.
    use_binary_standard_streams();
    // Installed as <Windows directory>\System32\WindowsPowerShell\v1.0\powershell.exe, and
    // started with that path first on its command line.
    std::optional<WinPath> folder = WinPath::from_utf8(argv[0]);
    for (int up = 0; up < 4 && folder; ++up) {
        folder = folder->parent();
    }
    if (!folder) {
        write_stream(stderr, "script child: not installed as powershell.exe\n");
        return 3;
    }
    if (argc == 3 && std::string_view(argv[1]) == "grandchild") {
        write_file_text(folder->join(u"grandchild.pid"), std::to_string(own_process_id()));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(argv[2])));
        return 0;
    }
#ifndef _WIN32
    if (argc == 4 && std::string_view(argv[1]) == "hold") {
        hold_without_first_thread(*folder, argv[2], argv[3]);
    }
#endif
    write_file_text(folder->join(u"child.pid"), std::to_string(own_process_id()));
    nlohmann::json scenario =
        nlohmann::json::parse(read_file_text(folder->join(u"scenario.json")), nullptr, false);
    if (!scenario.is_object()) {
        write_stream(stderr, "script child: no scenario in " + folder->text() + "\n");
        return 3;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.value("delayMs", 0)));
    std::string input;
    const std::string input_mode = scenario.value("input", "read");
    if (input_mode == "close") {
        std::fclose(stdin);
    } else if (input_mode == "read") {
        for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            input.push_back(static_cast<char>(c));
        }
    }
    if (const std::uint32_t grandchild = scenario.value("grandchildMs", 0u); grandchild > 0) {
        start_grandchild(WinPath::from_utf8(argv[0]), grandchild);
    }
    if (const std::size_t flood = scenario.value("flood", 0u); flood > 0) {
        const std::string text = junk(flood);
        write_stream(stdout, text);
        write_stream(stderr, text);
    }
    if (scenario.value("report", false)) {
        nlohmann::json report = {{"argv", nlohmann::json::array()},
                                 {"env", nlohmann::json::array()},
                                 {"input", pellary::testing::hex(input)}};
        for (int i = 0; i < argc; ++i) {
            report["argv"].push_back(argv[i]);
        }
        for (char** entry = envp; *entry != nullptr; ++entry) {
            report["env"].push_back(*entry);
        }
        if (auto folder = current_directory()) {
            report["cwd"] = folder->text();
        }
#ifndef _WIN32
        report["descriptors"] = nlohmann::json::array();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            report["descriptors"].push_back(std::stoi(entry.path().filename().string()));
        }
#endif
        write_stream(stdout, "PELLARY_RESULT " + report.dump() + "\r\n");
    }
    write_stream(stdout, scenario.value("output", ""));
    write_stream(stderr, scenario.value("errorOutput", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.value("sleepMs", 0)));
    return scenario.value("exitCode", 0);
}
