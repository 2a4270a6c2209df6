// The one error type of operating-system work.
//
// An IoError is made at the failing call. It carries the Win32 error code (on linux the errno
// mapped to its Win32 counterpart) and the name of the call, or a text of the program's own.
// Its text is what a user reads: for a code, the system's message for it followed by
// " (os error N)"; for an own text, that text alone. A refusal of a path because of a link or
// junction is an own-text error marked as such, so callers can tell it from an OS failure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellary {

class IoError {
public:
    enum class Mark : std::uint8_t { None, LinkRefusal };

    // `subject` is the path the failing call was given, for the system's messages that name it.
    [[nodiscard]] static IoError from_code(std::uint32_t code, std::string_view operation,
                                           std::string subject = {});
    [[nodiscard]] static IoError with_text(std::string text, std::uint32_t code = 0,
                                           Mark mark = Mark::None);

    // The Win32 code; for an own-text error the code of its kind (0 when it has none).
    [[nodiscard]] std::uint32_t code() const { return code_; }
    [[nodiscard]] std::string_view operation() const { return operation_; }
    [[nodiscard]] bool has_own_text() const { return own_text_; }
    [[nodiscard]] bool is_link_refusal() const { return mark_ == Mark::LinkRefusal; }
    [[nodiscard]] std::string text() const;

private:
    std::uint32_t code_ = 0;
    bool own_text_ = false;
    Mark mark_ = Mark::None;
    std::string operation_;
    std::string subject_;
    std::string own_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The system's message for a Win32 code, exactly as it reads after trailing blanks and line
// breaks are removed and its inserts are filled (fill_message_inserts); when the system has no
// message, the "OS Error N (FormatMessageW() ...)" form.
[[nodiscard]] std::string system_message(std::uint32_t code, std::string_view subject = {});

// The message as the target's source has it, its inserts unfilled. Each target has its own
// source of messages (see system_message.cpp in win32/ and posix/).
[[nodiscard]] std::string system_message_template(std::uint32_t code);

// Some messages name what the call failed on with an insert ("%1 is not a valid Win32
// application."; also "%2", "%1!s!"). "%1" becomes `subject`, the path the call was given; every
// other insert, and "%1" when there is no subject, is left out with the space before it (or,
// at the start, the space after it), so that no raw insert reaches a user.
[[nodiscard]] std::string fill_message_inserts(std::string_view message, std::string_view subject);

// Removes trailing spaces, tabs, carriage returns, line feeds and form feeds.
[[nodiscard]] std::string_view trim_message_end(std::string_view message);

} // namespace pellary
