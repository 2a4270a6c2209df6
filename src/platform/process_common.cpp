/*
 * Converts between one command-line string and its arguments by the C runtime's rules.
 * split_command_line parses a line into arguments, and quote_argument writes one argument so that
 * the split gives it back unchanged.
 */
#include "platform/process.h"

namespace pellary {
namespace {

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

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
            // Example: a\"b comes out as a\\\"b. The original backslash plus the two appended make
            // three, which the split reads as one backslash and a literal quote.
            if (unit == u'"') {
                // The backslashes before a quote are doubled, and the quote escaped.
                out.append(backslashes + 1, u'\\');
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

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::size_t at = 0;

    // The program name: quotes group and are dropped; backslashes are plain characters.
    std::u16string program;
    bool in_quotes = false;
    // Stops at the first blank outside quotes. An empty line gives an empty program name, so the
    // result always has at least one element.
    for (; at < line.size() && (in_quotes || !is_blank(line[at])); ++at) {
        if (line[at] == u'"') {
            in_quotes = !in_quotes;
        } else {
            program.push_back(line[at]);
        }
    }
    arguments.push_back(std::move(program));

    // Not reset per argument, since an argument ends only outside quotes or at the line's end.
    in_quotes = false;
    for (;;) {
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        if (at >= line.size()) {
            break;
        }
        std::u16string argument;
        while (at < line.size()) {
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == u'\\') {
                ++backslashes;
                ++at;
            }
            if (at < line.size() && line[at] == u'"') {
                // Example: three backslashes and a quote give one backslash and a literal quote.
                // Four give two backslashes, and the quote toggles quoting.
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument.push_back(u'"');
                } else if (in_quotes && at + 1 < line.size() && line[at + 1] == u'"') {
                    argument.push_back(u'"');
                    ++at;
                } else {
                    in_quotes = !in_quotes;
                }
                ++at;
                continue;
            }
            argument.append(backslashes, u'\\');
            if (at >= line.size() || (!in_quotes && is_blank(line[at]))) {
                break;
            }
            argument.push_back(line[at]);
            ++at;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

} // namespace pellary
