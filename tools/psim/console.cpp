/*
 * Reads standard input one byte at a time and decodes it into a queue of UTF-16 units, which read
 * and read_line consume; written lines are collected into a string that output() hands back. fill
 * is the only producer for the queue. ASCII bytes enter it as they are. Other bytes are decoded as
 * UTF-8 only once the input encoding has been switched to UTF-8; before that they are Unsupported.
 * read_line is built on read, and it peeks at the queue to drop the line feed of a CRLF pair.
 */
#include "console.h"

#include "value.h"

#include <utility>

namespace pellary::psim {

// Decodes one more character from the input into pending units; false at the end. A byte that
// does not start a valid sequence becomes U+FFFD, as .NET's UTF-8 decoder makes it.
bool Console::fill() {
    const int first = std::fgetc(in_);
    if (first == EOF) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(first);
    if (lead < 0x80) {
        pending_.push_back(lead);
        return true;
    }
    if (!input_utf8_) {
        unsupported("input outside ASCII read in the console's OEM code page");
    }
    int length = 0;
    char32_t cp = 0;
    // The top bits of the lead byte give the number of continuation bytes that follow: 110xxxxx
    // means one, 1110xxxx two and 11110xxx three. Its low bits begin the code point. A stray
    // continuation byte, or a byte of 0xF8 or above, becomes U+FFFD at once.
    if ((lead >> 5) == 6) {
        length = 1;
        cp = lead & 0x1F;
    } else if ((lead >> 4) == 14) {
        length = 2;
        cp = lead & 0x0F;
    } else if ((lead >> 3) == 30) {
        length = 3;
        cp = lead & 0x07;
    } else {
        pending_.push_back(0xFFFD);
        return true;
    }
    for (int i = 0; i < length; ++i) {
        const int next = std::fgetc(in_);
        // A missing or non-continuation byte ends the sequence early. That byte is put back so it
        // starts the next character, and a single U+FFFD stands for the whole broken prefix.
        if (next == EOF || (next & 0xC0) != 0x80) {
            if (next != EOF) {
                std::ungetc(next, in_);
            }
            pending_.push_back(0xFFFD);
            return true;
        }
        cp = (cp << 6) | (static_cast<unsigned>(next) & 0x3F);
    }
    // Overlong forms become one U+FFFD each: C0 80, for example, decodes to 0 in two bytes. Values
    // past U+10FFFF and surrogate code points are rejected the same way.
    const bool overlong =
        (length == 1 && cp < 0x80) || (length == 2 && cp < 0x800) || (length == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        pending_.push_back(0xFFFD);
    } else if (cp >= 0x10000) {
        // A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // which gives the units 0xD83D and 0xDE00.
        cp -= 0x10000;
        pending_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        pending_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        pending_.push_back(static_cast<char16_t>(cp));
    }
    return true;
}

int Console::read() {
    if (pending_.empty() && !fill()) {
        return -1;
    }
    // What was read may be a password: nothing of it stays behind in the queue.
    const char16_t unit = std::exchange(pending_.front(), u'\0');
    pending_.pop_front();
    return unit;
}

std::optional<std::u16string> Console::read_line() {
    int c = read();
    if (c < 0) {
        return std::nullopt;
    }
    std::u16string line;
    while (c >= 0 && c != '\n' && c != '\r') {
        line.push_back(static_cast<char16_t>(c));
        c = read();
    }
    // A carriage return may be followed by a line feed that has not been decoded yet, so fill is
    // called once to look ahead. A following line feed is dropped; any other unit stays queued for
    // the next read.
    if (c == '\r') {
        if (pending_.empty()) {
            (void)fill();
        }
        if (!pending_.empty() && pending_.front() == u'\n') {
            pending_.pop_front();
        }
    }
    return line;
}

void Console::write_line(const std::string& text) {
    // While UTF-8 output is off, any byte at or above 0x80 makes the whole line Unsupported before
    // any of it is stored.
    if (!output_utf8_) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                unsupported("output outside ASCII written in the console's OEM code page");
            }
        }
    }
    out_ += text;
    out_ += "\r\n";
}

} // namespace pellary::psim
