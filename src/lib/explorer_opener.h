// Shows a folder in File Explorer: explorer.exe from the Windows directory, started with the
// folder as its one argument and not waited for.
#pragma once

#include "model/vault_backend.h"

#include <string>

namespace pellary {

// Starts File Explorer on the folder and returns at once; the system's error when it cannot start.
[[nodiscard]] IoResult<void> open_in_explorer(const WinPath& folder);

// The program's one FolderOpener: open_in_explorer.
class ExplorerOpener final : public FolderOpener {
public:
    [[nodiscard]] IoResult<void> open(const WinPath& folder) override;
};

// The program path in double quotes, a blank, and the folder as one argument: quoted (with its
// backslashes before a quote doubled) only when it holds a blank or a tab or is empty.
[[nodiscard]] std::u16string explorer_command_line(const WinPath& program, const WinPath& folder);

// <Windows directory>\explorer.exe
[[nodiscard]] WinPath explorer_program();

} // namespace pellary
