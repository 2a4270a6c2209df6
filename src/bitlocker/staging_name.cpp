#include "bitlocker/staging_name.h"

#include "bitlocker/siphash.h"
#include "platform/session_info.h"
#include "platform/text.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

namespace pellary {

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
    const std::string name =
        "." + file_stem_text(target).value_or("") + ".creating-" + token + ".vhdx";
    return parent->join(to_utf16(name));
}

} // namespace pellary
