// SipHash-1-3: a keyed 64-bit hash, one compression round per message block and three
// finalisation rounds. Fast, and unpredictable to anyone without the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pellary {

[[nodiscard]] std::uint64_t siphash_1_3(std::uint64_t key0, std::uint64_t key1,
                                        std::span<const std::byte> message);

} // namespace pellary
