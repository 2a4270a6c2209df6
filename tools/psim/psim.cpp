// pellary-psim: stands in for Windows PowerShell, on linux and under Wine.
//
// It accepts exactly the command line and environment the runner builds, decodes the script
// from -EncodedCommand and runs it with the interpreter (interpreter.h) over the simulated
// storage (storage.h): what the script writes reaches standard output with CRLF line ends,
// and its exit statement sets the exit code. A command line or environment that is not the
// runner's is refused with exit code 2; a construct, command, parameter or member the
// simulator does not know ends the run with exit code 1; either way a "psim: " line on
// standard error names it.
#include "cmdlets.h"
#include "dotnet.h"
#include "interpreter.h"
#include "parser.h"
#include "platform/session_info.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "simulated.h"
#include "storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellary::psim {
namespace {

constexpr int exit_refused = 2;
constexpr int exit_unknown = 1;

void write_stream(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

[[noreturn]] void refuse(const std::string& reason, int exit_code = exit_refused) {
    write_stream(stderr, "psim: " + reason + "\r\n");
    std::exit(exit_code);
}

// Variables of the host rather than of Windows: the linux prefix's, and those Wine gives every
// process it starts.
bool host_variable(std::string_view name) {
#ifdef _WIN32
    if (name.starts_with("WINE")) {
        return true;
    }
#endif
    return name == "PELLARY_PREFIX";
}

// Wine sets these two again when a process starts, which moves them to the end of its block.
bool placed_by_host(std::string_view name) {
#ifdef _WIN32
    return name == "SystemDrive" || name == "SystemRoot";
#else
    (void)name;
    return false;
#endif
}

std::string windows_root_of(char** envp) {
    for (char** entry = envp; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("SystemRoot=")) {
            return std::string(text.substr(11));
        }
    }
    refuse("SystemRoot is not set");
}

// Exactly the variables the runner sets, with the values it derives from SystemRoot, sorted
// by name without regard to case; the host's own variables aside.
void check_environment(char** envp, const std::string& w) {
    const std::string s = w + "\\System32";
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"ComSpec", s + "\\cmd.exe"},
        {"NUMBER_OF_PROCESSORS", std::nullopt},
        {"OS", std::nullopt},
        {"PATH", s + ";" + s + "\\Wbem;" + s + "\\WindowsPowerShell\\v1.0"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD"},
        {"PROCESSOR_ARCHITECTURE", std::nullopt},
        {"PSModulePath", s + "\\WindowsPowerShell\\v1.0\\Modules"},
        {"SystemDrive", std::nullopt},
        {"SystemRoot", w},
        {"TEMP", w + "\\Temp"},
        {"TMP", w + "\\Temp"},
        {"windir", w},
    };
    std::vector<bool> seen(expected.size(), false);
    std::size_t last = 0;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        const std::string name = text.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
        if (host_variable(name)) {
            continue;
        }
        const auto found = std::ranges::find_if(
            expected, [&name](const auto& variable) { return variable.first == name; });
        if (found == expected.end()) {
            refuse("unexpected environment variable " + name);
        }
        const std::size_t index = static_cast<std::size_t>(found - expected.begin());
        if (found->second && *found->second != value) {
            refuse("environment variable " + name + " is " + value);
        }
        if (seen[index] || (last > 0 && index < last && !placed_by_host(name))) {
            refuse("environment variable " + name + " is out of order");
        }
        seen[index] = true;
        if (!placed_by_host(name)) {
            last = index;
        }
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].second && !seen[i]) {
            refuse("the environment lacks " + expected[i].first);
        }
    }
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    std::uint32_t group = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            ++padding;
            continue;
        }
        if (value < 0 || padding > 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    if (text.size() % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return out;
}

// The script text of the runner's command line: the fixed arguments, then -EncodedCommand
// with Base64 of UTF-16LE text.
std::string script_text(int argc, char** argv, const std::string& w) {
    const std::string program = w + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::vector<std::string> expected = {program,           "-NoLogo",          "-NoProfile",
                                               "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                               "-EncodedCommand"};
    if (argc != static_cast<int>(expected.size()) + 1) {
        refuse("expected 8 command-line arguments, got " + std::to_string(argc));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (argv[i] != expected[i]) {
            refuse("argument " + std::to_string(i) + " is \"" + argv[i] + "\", expected \"" +
                   expected[i] + "\"");
        }
    }
    const auto bytes = decode_base64(argv[7]);
    if (!bytes || bytes->size() % 2 != 0) {
        refuse("the encoded command is not Base64 of UTF-16LE text");
    }
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    return to_utf8_lossy(units);
}

std::map<std::string, std::string> environment_of(char** envp) {
    std::map<std::string, std::string> variables;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos && !host_variable(text.substr(0, equals))) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return variables;
}

// The account this process runs as: the signed-in user's, a local account of the machine (whose
// domain is the computer's name); and the accounts tests gave the machine.
void set_up_accounts() {
    const std::string name = query_session_info(SessionInfo::UserName).value_or("user");
    const std::string machine = query_session_info(SessionInfo::DomainName).value_or("PELLARY");
    set_process_account({machine + "\\" + name, process_account().sid});
    std::ifstream accounts(psim_folder() / "accounts");
    std::string sid;
    std::string account;
    while (accounts >> sid && std::getline(accounts >> std::ws, account)) {
        add_account({account, sid});
    }
}

void sleep_for(std::int64_t ms) {
    if (ms < 0) {
        script_error("Cannot validate argument on parameter 'Milliseconds'. The " +
                     std::to_string(ms) +
                     " argument is less than the minimum allowed range of "
                     "0.");
    }
    if (fault(Fault::SkipSleep)) {
        advance_clock(ms * 10'000);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Lines of junk before the marker: text, lines that nearly are markers, and bytes that are not
// UTF-8, until `size` bytes have been written.
std::string junk(std::size_t size) {
    static constexpr std::string_view pieces[] = {
        "WARNING: something PowerShell said\r\n",  "pellary_result {\"attached\":true}\r\n",
        " PELLARY_RESULT {\"attached\":true}\r\n", "PELLARY_RESULT\r\n",
        "\xff\xfe\x80 not UTF-8 \xe2\x82\r\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += pieces[i % std::size(pieces)];
    }
    return text;
}

void hang() {
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// A test slows an operation down: its runs wait until the test lets them go.
void wait_while_held() {
    while (fault(Fault::Hold)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct Answer {
    std::string output;
    int exit_code = 0;
};

// Parses and runs the script over the simulated storage. What the simulator does not know
// ends the run: a "psim: " line on standard error and exit code 1.
Answer run_script(const std::string& text, char** envp, Console& console) {
    Answer answer;
    wait_while_held();
    try {
        const NodePtr script = parse_script(text);
        if (fault(Fault::HangBefore)) {
            hang();
        }
        set_up_accounts();
        Interpreter interpreter(console, environment_of(envp));
        add_utility_commands(interpreter, sleep_for);
        add_file_commands(interpreter);
        add_storage_commands(interpreter);
        add_bitlocker_commands(interpreter);
        answer.exit_code = interpreter.run(*script);
        answer.output = console.output();
    } catch (const Unsupported& unknown) {
        write_stream(stdout, console.output());
        refuse("the simulator does not know " + unknown.what, exit_unknown);
    }
    return answer;
}

} // namespace
} // namespace pellary::psim

int main(int argc, char** argv, char** envp) {
    using namespace pellary::psim;
    pellary::use_binary_standard_streams();
    try {
        if (fault(Fault::CloseInput)) {
            // Once the runner's whole input waits in the pipe, so the runner's write has
            // succeeded and only the script sees the input missing.
            (void)pellary::wait_for_standard_input(std::chrono::seconds(10));
            pellary::discard_standard_input();
        }
        const std::string windows = windows_root_of(envp);
        check_environment(envp, windows);
        const std::string text = script_text(argc, argv, windows);
        Console console(stdin);
        Answer result = run_script(text, envp, console);
        if (const auto size = fault(Fault::Junk)) {
            const std::string junk_text = junk(size->empty() ? 4096 : std::stoul(*size));
            write_stream(stdout, junk_text);
            write_stream(stderr, junk_text);
        }
        if (const auto exit_with = fault(Fault::ExitWith)) {
            const std::size_t newline = exit_with->find('\n');
            write_stream(stderr, exit_with->substr(newline == std::string::npos ? exit_with->size()
                                                                                : newline + 1));
            return std::stoi(exit_with->substr(0, newline));
        }
        write_stream(stdout, fault(Fault::NoMarker) ? std::string("Done.\r\n") : result.output);
        if (fault(Fault::HangAfter)) {
            hang();
        }
        return result.exit_code;
    } catch (const std::exception& error) {
        refuse(std::string("internal error: ") + error.what(), exit_unknown);
    }
}
