/*
 * Starts explorer.exe from the Windows directory on a folder and lets it run on its own;
 * ExplorerOpener sends the FolderOpener call straight to that function.
 */
#include "lib/explorer_opener.h"

#include "platform/process.h"
#include "platform/system_folders.h"

namespace pellary {
WinPath explorer_program() {
    return windows_dir().join(u"explorer.exe");
}

std::u16string explorer_command_line(const WinPath& program, const WinPath& folder) {
    // The program is always quoted; only the folder goes through the argument quoting.
    return u"\"" + program.units() + u"\" " + quote_argument(folder.units());
}

IoResult<void> open_in_explorer(const WinPath& folder) {
    const WinPath program = explorer_program();
    ProcessStart start;
    start.application = program;
    start.command_line = explorer_command_line(program, folder);
    auto process = create_process(start); // no handles inherited, nothing redirected
    // Nothing was started, so the system's error is all there is to return.
    if (!process) {
        return std::unexpected(process.error());
    }
    process->disown(); // Explorer's window and exit code are its own business
    return {};
}

IoResult<void> ExplorerOpener::open(const WinPath& folder) {
    return open_in_explorer(folder);
}

} // namespace pellary
