/*
 * Computes SipHash-1-3 of a byte span: State holds the four 64-bit lanes, each block is absorbed
 * with one round, and three final rounds fold the lanes into one value.
 */
#include "bitlocker/siphash.h"

#include <bit>

namespace pellary {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t block) {
        v3 ^= block;
        round();
        v0 ^= block;
    }
};

// Fewer than eight bytes leave the high end zero, so the bytes 01 02 03 give 0x030201.
std::uint64_t load_le(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

} // namespace

std::uint64_t siphash_1_3(std::uint64_t key0, std::uint64_t key1,
                          std::span<const std::byte> message) {
    State s{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL,
            key0 ^ 0x6c7967656e657261ULL, key1 ^ 0x7465646279746573ULL};
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        s.absorb(load_le(message.subspan(at, 8)));
    }
    // The last block: the remaining bytes, and the message length's low byte on top.
    s.absorb(load_le(message.subspan(whole)) | (static_cast<std::uint64_t>(message.size()) << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace pellary
