/*
 * Finds the newest installed web-view runtime and points the loader at it. select_webview_runtime
 * lists the runtime folder under the 32-bit Program Files, and best_webview_runtime probes each
 * entry. probe_webview_runtime keeps an entry only when its name parses as a four-part version and
 * it contains the runtime executable as a file. The highest version wins, compared part by part,
 * and its folder is stored in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER. A missing folder or no usable
 * entry is not an error: the variable is then simply left unset.
 */
#include "lib/webview_runtime.h"

#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system_folders.h"
#include "platform/text.h"
#include "platform/win_constants.h"

namespace pellary {
namespace {

// "+12" parses as 12, while "+", "" and "1a" give none.
std::optional<std::uint32_t> parse_part(std::string_view part) {
    if (part.starts_with('+')) {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : part) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        // The check after each digit keeps the value at most 0xFFFFFFFF before the next multiply
        // by 10, so the 64-bit value cannot overflow. "4294967295" passes; "4294967296" fails on
        // its last digit.
        if (value > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// A file, not a folder, links followed.
bool is_existing_file(const WinPath& path) {
    // With no access rights and backup semantics, folders open as well as files. The attribute
    // test below then tells them apart, and the full sharing keeps a file in use by others
    // openable.
    auto file =
        create_file(path, 0, win::file_share_read | win::file_share_write | win::file_share_delete,
                    win::open_existing, win::file_flag_backup_semantics);
    if (!file) {
        return false;
    }
    auto information = get_file_information(*file);
    return information && (information->attributes & win::file_attribute_directory) == 0;
}

} // namespace

std::optional<WebViewRuntimeVersion> parse_runtime_version(std::string_view name) {
    WebViewRuntimeVersion version;
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        // For "120.0.2210.91" the four parts fill the array. "1.2.3" ends with index 3 and is
        // refused, "1.2.3.4.5" reaches a fifth part at index 4 and is refused, and an empty name
        // fails on its empty part.
        const std::size_t dot = name.find('.', start);
        const std::string_view part = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (index == version.parts.size()) {
            return std::nullopt;
        }
        auto value = parse_part(part);
        if (!value) {
            return std::nullopt;
        }
        version.parts[index++] = *value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (index != version.parts.size()) {
        return std::nullopt;
    }
    return version;
}

std::optional<WebViewRuntimeCandidate> probe_webview_runtime(const WinPath& runtime_folder,
                                                             std::u16string_view entry_name) {
    auto version = parse_runtime_version(to_utf8_lossy(entry_name));
    if (!version) {
        return std::nullopt;
    }
    WinPath folder = runtime_folder.join(entry_name);
    if (!is_existing_file(folder.join(u"msedgewebview2.exe"))) {
        return std::nullopt;
    }
    return WebViewRuntimeCandidate{*version, std::move(folder)};
}

std::optional<WebViewRuntimeCandidate> best_webview_runtime(const WinPath& folder) {
    auto names = list_directory(folder);
    // An unlistable folder yields no candidate, just like a folder with no usable entry.
    if (!names) {
        return std::nullopt;
    }
    std::optional<WebViewRuntimeCandidate> best;
    for (const auto& name : *names) {
        auto candidate = probe_webview_runtime(folder, name);
        if (candidate && (!best || candidate->version >= best->version)) {
            best = std::move(candidate);
        }
    }
    return best;
}

std::expected<void, std::string> select_webview_runtime() {
    auto program_files = program_files_x86();
    // Without a 32-bit Program Files folder nothing is set, and start-up continues.
    if (!program_files) {
        return {};
    }
    auto best = best_webview_runtime(program_files->join(u"Microsoft\\EdgeWebView\\Application"));
    if (!best) {
        return {};
    }
    constexpr std::u16string_view name = u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    if (auto set = set_environment_variable(name, best->folder.units()); !set) {
        return std::unexpected("Pellary could not set the environment variable " +
                               to_utf8_lossy(name) + " to " + best->folder.text() + ": " +
                               set.error().text());
    }
    return {};
}

} // namespace pellary
