// Small helpers shared by the PowerShell exchange's tests, the simulator's tests and the scripted
// child.
#pragma once

#include "model/vault_error.h"
#include "platform/process.h"

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace pellary {

// Lets GoogleTest print a VaultError as its kind and carried text.
inline void PrintTo(const VaultError& error, std::ostream* out) {
    *out << "VaultError(" << static_cast<int>(error.kind()) << ", \"" << error.text() << "\")";
}

namespace testing {

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// A table row's description as a GoogleTest name.
inline std::string case_name(std::string_view description) {
    std::string name;
    for (const char c : description) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return name;
}

} // namespace testing
} // namespace pellary
