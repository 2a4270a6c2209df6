// Running one operation script in Windows PowerShell and taking its answer.
//
// PowerShellRunner starts powershell.exe from the Windows directory without a window, in the
// System32 folder, with the composed script encoded on its command line and an environment
// built from scratch, writes the request line and the optional password line to its standard
// input, drains its standard output and standard error on two threads, and ends it when the
// time limit passes. It keeps no state: runs may overlap freely, and each releases everything
// it started before it returns.
// The time limit bounds the whole run: at the deadline every process the child started ends
// with it, so none can hold its output open. When a reader thread cannot start, run() throws
// the std::system_error of std::thread: the calling worker fails, as for any lack of threads.
// Neither the path nor the password ever reaches a command line; the password travels only on
// standard input, and every byte of the buffer that held it is zeroed on every path.
#pragma once

#include "model/vault_error.h"
#include "platform/win_path.h"
#include "powershell/scripts.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellary {

class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;
    // The script's JSON result, or the VaultError it reported or its run ended in. The request
    // and the password are only read.
    [[nodiscard]] virtual VaultResult<nlohmann::json>
    run(ScriptOp op, const nlohmann::json& request, std::optional<std::string_view> password,
        std::chrono::nanoseconds time_limit) const = 0;
};

class PowerShellRunner final : public ScriptRunner {
public:
    [[nodiscard]] VaultResult<nlohmann::json>
    run(ScriptOp op, const nlohmann::json& request, std::optional<std::string_view> password,
        std::chrono::nanoseconds time_limit) const override;
};

// The pieces of a run, for a given Windows directory.

[[nodiscard]] WinPath powershell_program(const WinPath& windows_dir);
// UTF-16LE without a byte-order mark, in standard Base64 with padding: -EncodedCommand's form.
[[nodiscard]] std::string encode_script(std::string_view script);
[[nodiscard]] std::u16string powershell_command_line(const WinPath& windows_dir, ScriptOp op);

struct EnvironmentVariable {
    std::u16string name;
    std::u16string value;
    friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};
using EnvironmentLookup = std::function<std::optional<std::u16string>(std::u16string_view)>;

// The child's variables: those derived from the Windows directory, and the four copied from
// the program's environment (through `lookup`) when set to valid Unicode.
[[nodiscard]] std::vector<EnvironmentVariable>
powershell_environment(const WinPath& windows_dir, const EnvironmentLookup& lookup);
// The UTF-16 block: sorted by name, ignoring case, as Windows expects; "name=value" and a NUL
// each, and one more NUL.
[[nodiscard]] std::u16string environment_block(std::vector<EnvironmentVariable> variables);

// run() with the Windows directory given: the seam tests use to start a program of theirs.
[[nodiscard]] VaultResult<nlohmann::json> run_powershell(const WinPath& windows_dir, ScriptOp op,
                                                         const nlohmann::json& request,
                                                         std::optional<std::string_view> password,
                                                         std::chrono::nanoseconds time_limit);

// Tests watch the input buffer as it is released, to prove it was zeroed first.
using InputReleaseObserver = void (*)(std::span<const char> released);
void set_input_release_observer(InputReleaseObserver observer);

// Tests stand in for a system out of threads: called before each reader thread starts, it may
// throw what std::thread throws then.
using ReaderStartHook = void (*)();
void set_reader_start_hook(ReaderStartHook hook);

} // namespace pellary
