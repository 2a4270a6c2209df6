// Lets GoogleTest print a VaultError as its kind and carried text.
#pragma once

#include "model/vault_error.h"

#include <ostream>

namespace pellary {

inline void PrintTo(const VaultError& error, std::ostream* out) {
    *out << "VaultError(" << static_cast<int>(error.kind()) << ", \"" << error.text() << "\")";
}

} // namespace pellary
