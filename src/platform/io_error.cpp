/*
 * Builds IoErrors and turns them into the text a user reads, filling the inserts of system
 * messages with the path a call was given. An error made from a code keeps the code, the operation
 * and the subject, and composes its text only when asked. An error made with its own text answers
 * that text as it is.
 */
#include "platform/io_error.h"

namespace pellary {

IoError IoError::from_code(std::uint32_t code, std::string_view operation, std::string subject) {
    IoError error;
    error.code_ = code;
    error.operation_ = operation;
    error.subject_ = std::move(subject);
    return error;
}

IoError IoError::with_text(std::string text, std::uint32_t code, Mark mark) {
    IoError error;
    error.code_ = code;
    error.own_text_ = true;
    error.mark_ = mark;
    error.own_ = std::move(text);
    return error;
}

std::string IoError::text() const {
    if (own_text_) {
        return own_;
    }
    return system_message(code_, subject_) + " (os error " + std::to_string(code_) + ")";
}

std::string system_message(std::uint32_t code, std::string_view subject) {
    return fill_message_inserts(system_message_template(code), subject);
}

std::string fill_message_inserts(std::string_view message, std::string_view subject) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string filled;
    std::size_t at = 0;
    while (at < message.size()) {
        // "%0" is no insert: it ends a message without its line break.
        if (message[at] != '%' || at + 1 == message.size() || !is_digit(message[at + 1]) ||
            message[at + 1] == '0') {
            filled.push_back(message[at++]);
            continue;
        }
        // An insert: "%", its number (1 to 99), perhaps a "!printf format!".
        unsigned number = 0;
        // At most two digits are read, so "%123" is insert 12 followed by a literal "3".
        ++at;
        for (std::size_t digits = 0; digits < 2 && at < message.size() && is_digit(message[at]);
             ++digits, ++at) {
            number = number * 10 + static_cast<unsigned>(message[at] - '0');
        }
        // A "!format!" after the number is skipped along with the insert. An unclosed "!" stays in
        // place and is copied as text on the next pass.
        if (at < message.size() && message[at] == '!') {
            if (const auto closing = message.find('!', at + 1); closing != std::string_view::npos) {
                at = closing + 1;
            }
        }
        // With no subject, "%1 is not a valid Win32 application." begins with the insert, so the
        // space after it is skipped and the text begins "is not". With "file %2 here", the space
        // before "%2" is dropped, giving "file here".
        if (number == 1 && !subject.empty()) {
            filled.append(subject);
        } else if (!filled.empty() && filled.back() == ' ') {
            filled.pop_back();
        } else if ((filled.empty() || filled.back() == '\n') && at < message.size() &&
                   message[at] == ' ') {
            ++at;
        }
    }
    return filled;
}

std::string_view trim_message_end(std::string_view message) {
    // A message made only of blanks yields an empty view, since find_last_not_of answers npos.
    const auto last = message.find_last_not_of(" \t\r\n\f");
    return last == std::string_view::npos ? std::string_view{} : message.substr(0, last + 1);
}

} // namespace pellary
