// explorer.exe of the linux prefix: shows a Windows folder with the desktop's file manager.
//
// It maps its one argument through the prefix's drives to the host folder and hands that to
// `gio open` (else `xdg-open`), then returns at once without waiting for the window. A test
// that must not open a file manager names a file in PELLARY_EXPLORER_RECORD: the host folder is
// appended to it, one line each, instead.
#include "platform/posix/prefix.h"
#include "platform/process.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

using namespace pellary;

namespace {

bool start(const char* host_program, const std::u16string& arguments) {
    auto application = posix::windows_path_of(host_program);
    if (!application) {
        return false;
    }
    ProcessStart launch;
    launch.application = std::move(*application);
    // The program name is read up to its closing quote, backslashes and all.
    launch.command_line = u"\"" + to_utf16(host_program) + u"\" " + arguments;
    auto process = create_process(launch);
    if (!process) {
        return false;
    }
    process->disown();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("explorer.exe: no folder given\n", stderr);
        return 1;
    }
    auto folder = posix::host_path_of(WinPath::from_utf8(argv[1]));
    if (!folder) {
        std::fprintf(stderr, "explorer.exe: %s\n", folder.error().text().c_str());
        return 1;
    }
    if (const char* record = std::getenv("PELLARY_EXPLORER_RECORD"); record && *record) {
        std::FILE* file = std::fopen(record, "a");
        if (file == nullptr) {
            std::perror("explorer.exe");
            return 1;
        }
        std::fprintf(file, "%s\n", folder->c_str());
        return std::fclose(file) == 0 ? 0 : 1;
    }
    const std::u16string argument = quote_argument(to_utf16(*folder));
    if (start("/usr/bin/gio", u"open " + argument) || start("/usr/bin/xdg-open", argument)) {
        return 0;
    }
    std::fputs("explorer.exe: no file manager could be started\n", stderr);
    return 1;
}
