// Little-endian fields of on-disk structures, and GUIDs in their on-disk form.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pellary {

// A GUID as its 16 stored bytes: the first three groups little-endian, the last eight in order.
using Guid = std::array<std::byte, 16>;

// The stored form of a GUID written as text ("2DC27766-F623-4200-9D64-115E9BFD4A08").
consteval Guid guid(std::string_view text) {
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') {
            return static_cast<unsigned>(c - '0');
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<unsigned>(c - 'A' + 10);
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<unsigned>(c - 'a' + 10);
        }
        throw "not a hexadecimal digit";
    };
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        throw "not a GUID";
    }
    std::array<unsigned, 16> in_text_order{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (text[i] == '-') {
            --i;
            continue;
        }
        in_text_order[at++] = nibble(text[i]) << 4 | nibble(text[i + 1]);
    }
    // Text order to stored order: the first three groups are little-endian.
    constexpr std::array<std::size_t, 16> stored_from_text = {3, 2, 1,  0,  5,  4,  7,  6,
                                                              8, 9, 10, 11, 12, 13, 14, 15};
    Guid stored{};
    for (std::size_t i = 0; i < 16; ++i) {
        stored[i] = static_cast<std::byte>(in_text_order[stored_from_text[i]]);
    }
    return stored;
}

template <typename T>
[[nodiscard]] T load_le(std::span<const std::byte> bytes, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(std::to_integer<std::uint8_t>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

[[nodiscard]] inline std::uint16_t load_u16(std::span<const std::byte> bytes, std::size_t at) {
    return load_le<std::uint16_t>(bytes, at);
}
[[nodiscard]] inline std::uint32_t load_u32(std::span<const std::byte> bytes, std::size_t at) {
    return load_le<std::uint32_t>(bytes, at);
}
[[nodiscard]] inline std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t at) {
    return load_le<std::uint64_t>(bytes, at);
}

// True when the bytes at `at` are exactly `expected`.
[[nodiscard]] inline bool bytes_equal(std::span<const std::byte> bytes, std::size_t at,
                                      std::span<const std::byte> expected) {
    return std::equal(expected.begin(), expected.end(), bytes.begin() + at);
}
[[nodiscard]] inline bool text_at(std::span<const std::byte> bytes, std::size_t at,
                                  std::string_view expected) {
    return std::equal(expected.begin(), expected.end(), bytes.begin() + at,
                      [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
}

} // namespace pellary
