// The simulator's PowerShell interpreter on its own: statements, expressions and the core and
// utility commands, with what Windows PowerShell prints for each script, and the loud end of a
// script that uses something the interpreter does not know.
#include "cmdlets.h"
#include "interpreter.h"
#include "parser.h"
#include "support/test_helpers.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace pellary::psim {
namespace {

// What one script run left: everything written to the console, and the value Interpreter::run
// returned.
struct Ran {
    std::string output;
    int exit_code = 0;
};

// The script's standard input is a temporary file. The input is written into it, then the file is
// rewound so reads start at its first byte; with no input the stream is simply empty.
Ran run(std::string_view script, std::string_view input = {}) {
    std::FILE* in = std::tmpfile();
    if (!input.empty()) {
        std::fwrite(input.data(), 1, input.size(), in);
    }
    std::rewind(in);
    Console console(in);
    // UTF-8 console output and a SystemRoot variable give the interpreter the setting the scripts
    // under test read.
    console.set_output_utf8(true);
    Interpreter interpreter(console, {{"SystemRoot", "C:\\Windows"}});
    // Adds the utility commands with a callback that ignores its argument.
    add_utility_commands(interpreter, [](std::int64_t) {});
    interpreter.import_module(interpreter.module_folder() + "\\Microsoft.PowerShell.Utility");
    Ran ran;
    const NodePtr parsed = parse_script(script);
    ran.exit_code = interpreter.run(*parsed);
    ran.output = console.output();
    std::fclose(in);
    return ran;
}

struct Case {
    std::string_view name;
    std::string_view script;
    std::string_view output;
};

class Scripts : public ::testing::TestWithParam<Case> {};

// Each case must match the console text exactly, CRLF line ends included, and end with exit code
// 0.
TEST_P(Scripts, PrintWhatPowerShellPrints) {
    const Ran ran = run(GetParam().script);
    EXPECT_EQ(ran.output, GetParam().output) << GetParam().script;
    EXPECT_EQ(ran.exit_code, 0);
}

// Every expected line ends in CRLF, the line end the console output uses.
INSTANTIATE_TEST_SUITE_P(
    Interpreter, Scripts,
    ::testing::Values(
        Case{"subexpressions in strings", "$n = 2\n\"a$($n + 1)b $n\"\n", "a3b 2\r\n"},
        Case{"pipeline filters and maps",
             "@(1, 2, 3) | Where-Object { $_ -gt 1 } | ForEach-Object { $_ * 2 }\n", "4\r\n6\r\n"},
        Case{"wildcards treat ? as one character", "'\\\\?\\Volume{x}\\' -like '\\\\?\\Volume{*'\n",
             "True\r\n"},
        Case{"match fills $Matches",
             "if ('PELLARY[busy] open' -match '^PELLARY\\[([a-z_]+)\\] (.*)$') { $Matches[1]; "
             "$Matches[2] }\n",
             "busy\r\nopen\r\n"},
        Case{"$ matches before a final line feed, as in .NET",
             "\"PELLARY[busy] open`n\" -match '^PELLARY\\[([a-z_]+)\\] (.*)$'\n"
             "\"PELLARY[busy] a`nb\" -match '^PELLARY\\[([a-z_]+)\\] (.*)$'\n",
             "True\r\nFalse\r\n"},
        Case{"comparisons ignore case unless asked", "'On' -eq 'on'; 'On' -ceq 'on'\n",
             "True\r\nFalse\r\n"},
        Case{"arrays on the left filter", "(@(1, 2, 1) -eq 1).Count\n", "2\r\n"},
        Case{"JSON as Windows PowerShell writes it",
             "ConvertTo-Json -InputObject @{ a = 'x<y'; b = $null; c = @(1, $true) } -Compress\n",
             "{\"a\":\"x\\u003cy\",\"b\":null,\"c\":[1,true]}\r\n"},
        Case{"JSON read into objects",
             "$r = ConvertFrom-Json -InputObject '{\"path\":\"C:\\\\v\",\"n\":2}'\n"
             "$r.path; $r.n + 1; $r.missing -eq $null\n",
             "C:\\v\r\n3\r\nTrue\r\n"},
        Case{"typed parameters convert",
             "function F([string]$A, [int]$B) { \"[$A][$B]\" }\nF $null '7'\n", "[][7]\r\n"},
        Case{"if as a value", "$x = if ($false) { 1 } elseif ($true) { 2 } else { 3 }\n$x\n",
             "2\r\n"},
        Case{"try, catch and finally in order",
             "try { throw 'boom' } catch { \"caught $($_.Exception.Message)\" } finally { 'done' "
             "}\n",
             "caught boom\r\ndone\r\n"},
        Case{"rethrow keeps the error",
             "try { try { throw 'inner' } catch { throw } } catch { $_.Exception.Message }\n",
             "inner\r\n"},
        Case{"do until runs at least once", "$i = 0\ndo { $i += 1 } until ($true)\n$i\n", "1\r\n"},
        Case{"while and break", "$i = 0\nwhile ($true) { $i += 1; if ($i -ge 3) { break } }\n$i\n",
             "3\r\n"},
        Case{"unique keeps the first of each", "@('b', 'a', 'b') | Select-Object -Unique\n",
             "b\r\na\r\n"},
        Case{"comma binds before -join", "'a', 'b' -join ', '\n", "a, b\r\n"},
        Case{"casts", "[int]'12' + 1; [bool]0; [char]65; [string]$null -eq ''\n",
             "13\r\nFalse\r\nA\r\nTrue\r\n"},
        Case{"custom objects keep their order",
             "$o = [pscustomobject]@{ B = 1; A = 2 }\nConvertTo-Json -InputObject $o -Compress\n",
             "{\"B\":1,\"A\":2}\r\n"},
        Case{"member enumeration", "$items = @(@{ n = 1 }, @{ n = 2 })\n$items.n\n", "1\r\n2\r\n"},
        Case{"contains and in", "@('S-1-5-18') -contains 's-1-5-18'; 'x' -notin @('x')\n",
             "True\r\nFalse\r\n"}),
    [](const auto& info) { return testing::case_name(info.param.name); });

TEST(Interpreter, ExitSetsTheCode) {
    // exit 3 ends the script at once; only the returned code is checked.
    EXPECT_EQ(run("'before'\nexit 3\n'after'\n").exit_code, 3);
}

TEST(Interpreter, ReadsTheConsoleAsTextReaderDoes) {
    // Input "first\r\nab": ReadLine gives "first" without its CRLF, Read then gives 97 and 98 for
    // 'a' and 'b', and every read after the end gives -1.
    const Ran ran = run("[Console]::In.ReadLine()\n[Console]::In.Read()\n[Console]::In.Read()\n"
                        "[Console]::In.Read()\n[Console]::In.Read()\n",
                        "first\r\nab");
    EXPECT_EQ(ran.output, "first\r\n97\r\n98\r\n-1\r\n-1\r\n");
}

TEST(Interpreter, ErrorActionDecidesWhetherACommandErrorStops) {
    // With Stop, importing a module from a missing folder becomes an error the catch block
    // receives.
    const Ran stopped = run("$ErrorActionPreference = 'Stop'\n"
                            "try { Import-Module -Name 'C:\\nowhere\\X' } catch { 'stopped' }\n");
    EXPECT_EQ(stopped.output, "stopped\r\n");
}

TEST(Interpreter, CommandOfAModuleNotImportedIsNotFound) {
    // Builds the interpreter by hand so that the Utility module is left unimported, unlike in run.
    std::FILE* in = std::tmpfile();
    Console console(in);
    Interpreter interpreter(console, {{"SystemRoot", "C:\\Windows"}});
    add_utility_commands(interpreter, [](std::int64_t) {});
    const NodePtr parsed = parse_script("try { ConvertTo-Json -InputObject 1 } catch { "
                                        "[Console]::Out.WriteLine($_.Exception.Message) }\n");
    // The command-not-found error is caught, so the script still ends with 0 and prints the full
    // message.
    EXPECT_EQ(interpreter.run(*parsed), 0);
    EXPECT_EQ(console.output(),
              "The term 'ConvertTo-Json' is not recognized as the name of a cmdlet, function, "
              "script file, or operable program. Check the spelling of the name, or if a path was "
              "included, verify that the path is correct and try again.\r\n");
    std::fclose(in);
}

TEST(Interpreter, UnknownThingsAreNamedNotSkipped) {
    // Each script uses one thing the interpreter does not know; the second member is the exact
    // text Unsupported must carry to name it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Measure-Nothing\n", "the command Measure-Nothing"},
        {"ConvertTo-Json -InputObject 1 -AsArray\n", "the parameter -AsArray of ConvertTo-Json"},
        {"$x = 'a'\n$x.Normalize()\n", "the method Normalize of this value"},
        {"[Math]::Round(1.5)\n", "the static method [Math]::Round"},
        {"$x = 1..3\n", "an unexpected '.' at line 1"},
        {"[Console]::In.Peek()\n", "the method Peek of System.IO.SyncTextReader"},
    };
    // A script that runs to its end adds a failure; one that stops with Unsupported must name the
    // expected thing.
    for (const auto& [script, named] : cases) {
        try {
            (void)run(script);
            ADD_FAILURE() << "ran: " << script;
        } catch (const Unsupported& unknown) {
            EXPECT_EQ(unknown.what, named) << script;
        }
    }
}

} // namespace
} // namespace pellary::psim
