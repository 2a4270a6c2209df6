// pellary-script-export FOLDER: writes each composed script (NAME.ps1) and the command line
// that runs it for the Windows directory "C:\Windows" (NAME.cmdline), both in UTF-8, so that
// the node-side checks read exactly the texts the program sends.
#include "platform/text.h"
#include "platform/win_path.h"
#include "powershell/script_runner.h"
#include "powershell/scripts.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    using namespace pellary;
    if (argc != 2) {
        std::cerr << "usage: pellary-script-export FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    const WinPath windows_dir(u"C:\\Windows");
    for (const ScriptOp op : script_ops) {
        const std::string name(script_name(op));
        std::ofstream(folder / (name + ".ps1"), std::ios::binary) << compose_script(op);
        std::ofstream(folder / (name + ".cmdline"), std::ios::binary)
            << to_utf8_lossy(powershell_command_line(windows_dir, op));
        if (!std::filesystem::exists(folder / (name + ".cmdline"))) {
            std::cerr << "pellary-script-export: cannot write " << folder.string() << "\n";
            return 1;
        }
    }
    return 0;
}
