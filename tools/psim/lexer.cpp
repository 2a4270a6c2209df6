/*
 * Reads the script's characters for the lexer: each reader takes text from pos_ through next(),
 * which counts lines, and stops at the first character its token cannot hold. skip_space drops
 * blanks, backtick line joins and both comment forms; next_significant uses it to look ahead,
 * reporting the end and CRLF as a newline. Forms the simulator does not handle end the run through
 * unsupported.
 */
#include "lexer.h"

#include "value.h"

namespace pellary::psim {

// Bytes from 0x80 up count as name characters, so UTF-8 letters stay inside a name.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool Lexer::looking_at_word(std::string_view word) const {
    if (!iequals(text_.substr(pos_, word.size()), word)) {
        return false;
    }
    const char after = peek(word.size());
    // A following '-' also rejects the match, so "foreach" does not match the start of
    // "foreach-object".
    return !is_name_char(after) && after != '-';
}

char Lexer::next() {
    const char c = peek();
    if (c == '\n') {
        ++line_;
    }
    ++pos_;
    return c;
}

void Lexer::skip(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        (void)next();
    }
}

void Lexer::skip_space(bool newlines) {
    while (!at_end()) {
        const char c = peek();
        if (c == ' ' || c == '\t' || (newlines && (c == '\n' || c == '\r'))) {
            (void)next();
        } else if (c == '\r' && peek(1) == '\n' && !newlines) {
            return;
        } else if (c == '`' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
            // A backtick just before the line break joins the lines; 3 covers the "`\r\n" form.
            skip(peek(1) == '\r' ? 3 : 2);
        } else if (c == '<' && peek(1) == '#') {
            while (!at_end() && !looking_at("#>")) {
                (void)next();
            }
            skip(2);
        } else if (c == '#') {
            // The comment stops before its newline, which still ends the statement.
            while (!at_end() && peek() != '\n') {
                (void)next();
            }
        } else {
            return;
        }
    }
}

char Lexer::next_significant() {
    skip_space(false);
    if (at_end()) {
        return '\n';
    }
    return peek() == '\r' ? '\n' : peek();
}

std::string Lexer::read_name() {
    std::string name;
    // Unlike read_identifier, '-' and '.' are kept, so "Get-Item" and "a.txt" each read as one
    // name.
    while (is_name_char(peek()) || peek() == '-' || peek() == '.') {
        name.push_back(next());
    }
    return name;
}

std::string Lexer::read_identifier() {
    std::string name;
    while (is_name_char(peek())) {
        name.push_back(next());
    }
    return name;
}

std::string Lexer::read_variable_name() {
    if (peek() == '{') {
        unsupported("a braced variable name ${...}");
    }
    std::string name;
    // "$_" only when '_' stands alone; "$_x" reads as the name "_x".
    if (peek() == '_' && !is_name_char(peek(1))) {
        (void)next();
        return "_";
    }
    // A ':' is kept only before a name character, so "$env:PATH" is one name while "$x:" stops at
    // x.
    while (is_name_char(peek()) || (peek() == ':' && is_name_char(peek(1)))) {
        name.push_back(next());
    }
    if (name.empty()) {
        unsupported(std::string("the variable form $") + peek());
    }
    return name;
}

std::optional<std::string> Lexer::read_number() {
    if (!(peek() >= '0' && peek() <= '9')) {
        return std::nullopt;
    }
    std::string digits;
    while (peek() >= '0' && peek() <= '9') {
        digits.push_back(next());
    }
    // A '.' joins only before a digit: "1.5" is one number, but "1..5" reads 1 and leaves "..5".
    if (peek() == '.' && peek(1) >= '0' && peek(1) <= '9') {
        digits.push_back(next());
        while (peek() >= '0' && peek() <= '9') {
            digits.push_back(next());
        }
    }
    if (is_name_char(peek())) {
        unsupported("the number form " + digits + peek());
    }
    return digits;
}

std::string Lexer::read_single_quoted() {
    (void)next();
    std::string text;
    while (true) {
        if (at_end()) {
            unsupported("a string without its closing quote");
        }
        const char c = next();
        if (c == '\'') {
            // A doubled quote stands for one quote: 'it''s' reads as it's.
            if (peek() == '\'') {
                text.push_back(next());
                continue;
            }
            return text;
        }
        text.push_back(c);
    }
}

std::string Lexer::read_bare_word() {
    std::string word;
    while (!at_end()) {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '|' || c == ')' ||
            c == '}' || c == '(' || c == ',' || c == '{') {
            break;
        }
        if (c == '`' || c == '\'' || c == '"' || c == '$') {
            unsupported(std::string("a bare word holding ") + c);
        }
        word.push_back(next());
    }
    return word;
}

} // namespace pellary::psim
