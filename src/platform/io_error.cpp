#include "platform/io_error.h"

namespace pellary {

IoError IoError::from_code(std::uint32_t code, std::string_view operation) {
    IoError error;
    error.code_ = code;
    error.operation_ = operation;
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
    return system_message(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string_view trim_message_end(std::string_view message) {
    const auto last = message.find_last_not_of(" \t\r\n\f");
    return last == std::string_view::npos ? std::string_view{} : message.substr(0, last + 1);
}

} // namespace pellary
