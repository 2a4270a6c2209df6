// The choice of the web-view runtime: the newest version folder under the 32-bit Program Files
// that holds the runtime's executable, handed to the runtime's loader through
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
#pragma once

#include "platform/win_path.h"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellary {

struct WebViewRuntimeVersion {
    std::array<std::uint32_t, 4> parts{};
    auto operator<=>(const WebViewRuntimeVersion&) const = default;
};

struct WebViewRuntimeCandidate {
    WebViewRuntimeVersion version;
    WinPath folder;
};

// "a.b.c.d" with four decimal numbers of 32 bits, each an optional "+" and at least one digit.
[[nodiscard]] std::optional<WebViewRuntimeVersion> parse_runtime_version(std::string_view name);

// The candidate an entry of the runtime folder stands for: its name is a version and it holds
// the runtime's executable as a file (links followed).
[[nodiscard]] std::optional<WebViewRuntimeCandidate>
probe_webview_runtime(const WinPath& runtime_folder, std::u16string_view entry_name);

// The newest candidate of the folder; among equal versions the one listed last.
[[nodiscard]] std::optional<WebViewRuntimeCandidate> best_webview_runtime(const WinPath& folder);

// Sets WEBVIEW2_BROWSER_EXECUTABLE_FOLDER when a runtime was found; only a failure to set it is
// an error (the message to print).
[[nodiscard]] std::expected<void, std::string> select_webview_runtime();

} // namespace pellary
