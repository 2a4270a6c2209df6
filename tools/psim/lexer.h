// The character-level reading of a script: white space and comments, names, numbers, quoted
// strings and the bare words of command arguments. PowerShell reads a line differently in
// expression and in argument mode, so the parser asks for the kind of token it expects next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellary::psim {

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    [[nodiscard]] char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    [[nodiscard]] bool looking_at(std::string_view word) const {
        return text_.substr(pos_, word.size()) == word;
    }
    // A keyword or operator name at the position, compared without regard to case and not
    // followed by another name character.
    [[nodiscard]] bool looking_at_word(std::string_view word) const;
    char next();
    void skip(std::size_t count);
    [[nodiscard]] int line() const { return line_; }
    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] std::string_view slice(std::size_t from, std::size_t to) const {
        return text_.substr(from, to - from);
    }

    // Blanks, tabs, comments and line continuations; line ends too when `newlines`.
    void skip_space(bool newlines);
    // After skipping blanks (not line ends): the next character, or '\n' at a line end.
    [[nodiscard]] char next_significant();

    // A name of letters, digits, '_' and '-' (command and function names, keywords).
    [[nodiscard]] std::string read_name();
    // A member or type name: letters, digits and '_'.
    [[nodiscard]] std::string read_identifier();
    // The name after '$': "_", "true", "env:SystemRoot", ...
    [[nodiscard]] std::string read_variable_name();
    // A number literal: digits with an optional fraction.
    [[nodiscard]] std::optional<std::string> read_number();
    // '...' with '' for a quote.
    [[nodiscard]] std::string read_single_quoted();
    // The bare word of an argument: up to a blank, a line end or one of ;|)}(,
    [[nodiscard]] std::string read_bare_word();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

[[nodiscard]] bool is_name_char(char c);

} // namespace pellary::psim
