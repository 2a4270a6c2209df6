/*
 * Tests the pure pieces the PowerShell runner assembles before it starts a child. These are the
 * base64 encoding of a script as UTF-16 little-endian, the quoted powershell.exe command line with
 * its fixed switches, and the try/catch wrapper that compose_script puts around the prelude and
 * each operation script. The environment handed to the child is tested too. powershell_environment
 * is fed a map through a lookup callback, so each test controls exactly which variables exist.
 * environment_block then renders the list as NUL-terminated NAME=value entries, ending with one
 * more NUL.
 */
#include "platform/text.h"
#include "powershell/script_runner.h"
#include "powershell/scripts.h"

#include <gtest/gtest.h>
#include <map>

namespace pellary {
namespace {

using namespace std::string_literals;

// Windows directory shared by the tests; every derived path is built below it.
const WinPath windows(u"C:\\Windows");

TEST(EncodeScript, IsBase64OfUtf16LittleEndian) {
    // "a€\n" is 61 00 AC 20 0A 00.
    EXPECT_EQ(encode_script("a\xe2\x82\xac\n"), "YQCsIAoA");
    // Two UTF-16 units make four bytes, so base64 pads the result with "=="; empty input yields
    // empty output.
    EXPECT_EQ(encode_script("ab"), "YQBiAA==");
    EXPECT_EQ(encode_script(""), "");
}

TEST(PowerShellCommandLine, QuotesTheProgramAndEncodesTheComposedScript) {
    // Every operation in script_ops must produce the same fixed prefix, and only the encoded
    // script differs between them.
    for (const ScriptOp op : script_ops) {
        EXPECT_EQ(to_utf8_lossy(powershell_command_line(windows, op)),
                  "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo "
                  "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
                      encode_script(compose_script(op)));
    }
    EXPECT_EQ(powershell_program(WinPath(u"D:\\Win")).units(),
              u"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(ComposeScript, WrapsPreludeAndOperationScript) {
    // The catch block splits an exception message of the form PELLARY[code] text into a code and a
    // message, and falls back to code 'failed' otherwise. It then prints one PELLARY_ERROR line of
    // compact JSON and exits with 1, while success reaches exit 0.
    const std::string catch_part = "} catch {\n"
                                   "$code = 'failed'; $message = $_.Exception.Message\n"
                                   "if ($message -match '^PELLARY\\[([a-z_]+)\\] (.*)$') { $code "
                                   "= $Matches[1]; $message = $Matches[2] }\n"
                                   "[Console]::Out.WriteLine('PELLARY_ERROR ' + (ConvertTo-Json "
                                   "-InputObject @{ code = $code; message = $message } "
                                   "-Compress))\n"
                                   "exit 1\n"
                                   "}\n"
                                   "exit 0\n";
    for (const ScriptOp op : script_ops) {
        EXPECT_EQ(compose_script(op), "try {\n" + std::string(script_prelude()) + "\n" +
                                          std::string(operation_script(op)) + "\n" + catch_part);
    }
    EXPECT_EQ(operation_script(ScriptOp::Status), "Write-Result (Get-VaultState $request.path)\n");
}

// Lookup callback over a fixed map: a name that is not in the map reads as unset (nullopt), and
// names must match exactly as stored.
std::optional<std::u16string> lookup_in(const std::map<std::u16string, std::u16string>& values,
                                        std::u16string_view name) {
    const auto found = values.find(std::u16string(name));
    return found == values.end() ? std::nullopt : std::optional(found->second);
}

TEST(PowerShellEnvironment, ExactBlockForAWindowsDirectory) {
    // USERPROFILE never reaches the expected block. Entries such as ComSpec, PATH and TEMP are
    // built from the Windows directory instead of being read from the map.
    const std::map<std::u16string, std::u16string> program = {
        {u"SystemDrive", u"C:"},
        {u"OS", u"Windows_NT"},
        {u"NUMBER_OF_PROCESSORS", u"8\xD800"}, // not valid Unicode: left out
        {u"PATH", u"C:\\Users\\ann\\bin"},     // never copied
        {u"USERPROFILE", u"C:\\Users\\ann"},
    };
    const auto variables = powershell_environment(
        windows, [&](std::u16string_view name) { return lookup_in(program, name); });
    // The s suffix on the last piece applies to the whole concatenated literal, so the embedded
    // NULs survive into the std::u16string. Entries are in case-insensitive name order, which puts
    // windir last.
    const std::u16string expected =
        u"ComSpec=C:\\Windows\\System32\\cmd.exe\0"
        u"OS=Windows_NT\0"
        u"PATH=C:\\Windows\\System32;C:\\Windows\\System32\\Wbem;"
        u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\0"
        u"PATHEXT=.COM;.EXE;.BAT;.CMD\0"
        u"PSModulePath=C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\Modules\0"
        u"SystemDrive=C:\0"
        u"SystemRoot=C:\\Windows\0"
        u"TEMP=C:\\Windows\\Temp\0"
        u"TMP=C:\\Windows\\Temp\0"
        u"windir=C:\\Windows\0"
        u"\0"s;
    EXPECT_EQ(environment_block(variables), expected);
}

TEST(PowerShellEnvironment, SortsByNameIgnoringCase) {
    const std::u16string block = environment_block({{u"b", u"1"}, {u"A_", u"2"}, {u"AB", u"3"}});
    // Upper-cased, "_" (0x5F) sorts after every letter.
    const std::u16string expected = u"AB=3\0A_=2\0b=1\0\0"s;
    EXPECT_EQ(block, expected);
}

TEST(PowerShellEnvironment, CopiesAllFourWhenPresent) {
    const std::map<std::u16string, std::u16string> program = {
        {u"SystemDrive", u"C:"},
        {u"OS", u"Windows_NT"},
        {u"NUMBER_OF_PROCESSORS", u"8"},
        {u"PROCESSOR_ARCHITECTURE", u"AMD64"},
    };
    const auto variables = powershell_environment(
        windows, [&](std::u16string_view name) { return lookup_in(program, name); });
    // Twelve is the ten entries of the earlier block plus the two processor variables. Index 10 is
    // not the variable's place in sorted order, so the list is only put in order later, by
    // environment_block.
    ASSERT_EQ(variables.size(), 12u);
    EXPECT_EQ(variables[10], (EnvironmentVariable{u"PROCESSOR_ARCHITECTURE", u"AMD64"}));
}

} // namespace
} // namespace pellary
