// The commands the simulator provides, by module. The utility and core commands are portable;
// the storage, BitLocker and file commands and icacls.exe act on the simulated disks
// (storage.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pellary::psim {

class Interpreter;

// Import-Module, Out-Null, Where-Object, ForEach-Object and Microsoft.PowerShell.Utility;
// Start-Sleep calls `sleep` with its milliseconds.
void add_utility_commands(Interpreter& interpreter, std::function<void(std::int64_t)> sleep);

// An error a cmdlet reports: -ErrorAction and $ErrorActionPreference decide whether it ends
// the script.
[[noreturn]] void
cmdlet_error(std::string message, std::int64_t hresult,
             std::string exception_type = "Microsoft.Management.Infrastructure.CimException");

} // namespace pellary::psim
