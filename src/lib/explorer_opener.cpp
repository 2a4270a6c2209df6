#include "lib/explorer_opener.h"

#include "platform/process.h"
#include "platform/system_folders.h"

namespace pellary {
namespace {

// One argument as a Windows program's C runtime will read it back.
std::u16string quote_argument(std::u16string_view argument) {
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(u" \t") != std::u16string_view::npos;
    std::u16string out;
    if (needs_quotes) {
        out.push_back(u'"');
    }
    std::size_t backslashes = 0;
    for (const char16_t unit : argument) {
        if (unit == u'\\') {
            ++backslashes;
        } else {
            if (unit == u'"') {
                out.append(backslashes + 1,
                           u'\\'); // escape the quote and the backslashes before it
            }
            backslashes = 0;
        }
        out.push_back(unit);
    }
    if (needs_quotes) {
        out.append(backslashes, u'\\'); // so the closing quote is not escaped
        out.push_back(u'"');
    }
    return out;
}

} // namespace

WinPath explorer_program() {
    return windows_dir().join(u"explorer.exe");
}

std::u16string explorer_command_line(const WinPath& program, const WinPath& folder) {
    return u"\"" + program.units() + u"\" " + quote_argument(folder.units());
}

IoResult<void> open_in_explorer(const WinPath& folder) {
    const WinPath program = explorer_program();
    ProcessStart start;
    start.application = program;
    start.command_line = explorer_command_line(program, folder);
    auto process = create_process(start); // no handles inherited, nothing redirected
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
