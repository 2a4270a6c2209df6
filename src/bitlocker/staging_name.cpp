#include "bitlocker/staging_name.h"

#include "bitlocker/siphash.h"
#include "platform/session_info.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

namespace pellary {
namespace {

// The longest name file systems take: 255 UTF-16 units on Windows' own, 255 bytes where names
// are kept in UTF-8 (the linux host's). And the longest path a Windows program reaches without
// the long-path prefix: MAX_PATH less its NUL.
constexpr std::size_t longest_name = 255;
constexpr std::size_t longest_path = 259;

void drop_last_character(std::string& utf8) {
    while (!utf8.empty()) {
        const auto byte = static_cast<unsigned char>(utf8.back());
        utf8.pop_back();
        if ((byte & 0xC0) != 0x80) {
            return;
        }
    }
}

} // namespace

std::optional<std::string> file_stem_text(const WinPath& path) {
    auto stem = path.stem();
    if (!stem) {
        return std::nullopt;
    }
    return to_utf8_lossy(*stem);
}

std::string token_of(std::uint64_t key0, std::uint64_t key1, std::uint64_t nanoseconds_since_1970,
                     std::uint32_t process_id) {
    // The time as an unsigned 128-bit number: its upper half is zero until the year 2554.
    std::array<std::byte, 20> message{};
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<std::byte>(nanoseconds_since_1970 >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        message[16 + i] = static_cast<std::byte>(process_id >> (8 * i));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(siphash_1_3(key0, key1, message)));
    return text;
}

std::string unique_token() {
    // Drawn once per thread from the system's generator; every token moves the first key on, so
    // two tokens of the same clock step still differ.
    thread_local std::pair<std::uint64_t, std::uint64_t> key = [] {
        std::random_device device;
        const auto draw = [&] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
        const std::uint64_t first = draw();
        return std::pair{first, draw()};
    }();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds =
        since_epoch.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    std::string token = token_of(key.first, key.second, nanoseconds, current_process_id());
    ++key.first;
    return token;
}

std::optional<WinPath> staging_path_of(const WinPath& target, const std::string& token) {
    auto parent = target.parent();
    if (!parent) {
        return std::nullopt;
    }
    // Within the lengths a name and a path may have, or the target's own where those are longer
    // (a target the file system refuses then fails the staging file at once, before anything is
    // formatted).
    const std::u16string own = target.file_name().value_or(u"");
    const std::size_t name_units = std::max(longest_name, own.size());
    const std::size_t name_bytes = std::max(longest_name, to_utf8_lossy(own).size());
    const std::size_t path_units = std::max(longest_path, target.units().size());
    const std::string tail = ".creating-" + token + ".vhdx";
    // The token and the tail stay whole; the stem loses characters from its end until it fits.
    std::string stem = file_stem_text(target).value_or("");
    for (;;) {
        const std::string name = "." + stem + tail;
        const std::u16string units = to_utf16(name);
        WinPath staging = parent->join(units);
        const bool fits = name.size() <= name_bytes && units.size() <= name_units &&
                          staging.units().size() <= path_units;
        if (fits || stem.empty()) {
            return staging;
        }
        drop_last_character(stem);
    }
}

} // namespace pellary
