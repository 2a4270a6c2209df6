// SHA-256, for the simulator's salted password verifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pellary::psim {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);

} // namespace pellary::psim
