// [Console] as the scripts use it: standard input decoded into UTF-16 units for
// [Console]::In.ReadLine() and .Read(), and lines written to standard output.
//
// Until the script makes UTF-8 the console's encodings, the console speaks the system's OEM
// code page; the simulator does not model that page, so a byte outside ASCII read or written
// before then is Unsupported rather than guessed.
#pragma once

#include <cstdio>
#include <deque>
#include <optional>
#include <string>

namespace pellary::psim {

class Console {
public:
    explicit Console(std::FILE* in) : in_(in) {}

    void set_input_utf8(bool utf8) { input_utf8_ = utf8; }
    void set_output_utf8(bool utf8) { output_utf8_ = utf8; }
    [[nodiscard]] bool input_utf8() const { return input_utf8_; }
    [[nodiscard]] bool output_utf8() const { return output_utf8_; }

    // TextReader.ReadLine: up to a line feed, a carriage return or both; none at the end.
    [[nodiscard]] std::optional<std::u16string> read_line();
    // TextReader.Read: the next UTF-16 unit, -1 at the end.
    [[nodiscard]] int read();
    // TextWriter.WriteLine with Windows line ends.
    void write_line(const std::string& text);
    // Stray pipeline output that reached the host (Out-Default).
    void write_host(const std::string& text) { write_line(text); }
    // Everything written so far; the simulator hands it on when the run ends.
    [[nodiscard]] const std::string& output() const { return out_; }

private:
    bool fill();

    std::FILE* in_;
    std::string out_;
    bool input_utf8_ = false;
    bool output_utf8_ = false;
    std::deque<char16_t> pending_;
};

} // namespace pellary::psim
