// Reaching the web view runtime without its SDK's loader.
//
// With a browser folder (the start-up names the newest installed runtime's version folder in
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER), that folder's client library is used as a fixed-version
// runtime; without one, the installed runtime is found through the machine's registry only: the
// program runs elevated, and the user's registry is the user's to write. Only a full path on a
// local fixed drive counts there; any other value is no runtime. The client library is loaded by
// its full path, its own imports sought only in its folder and in System32, and its entry point
// creates the runtime's environment. Every failure is a sentence that says what is missing, for
// the start-up's fatal message.
#pragma once

#include "host/win32/com.h"
#include "host/win32/webview2.h"
#include "platform/win32/system_library.h"
#include "platform/win_path.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace pellary::host::win32 {

inline constexpr std::u16string_view browser_folder_variable =
    u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// Below HKLM, read in the registry's 32-bit view.
inline constexpr std::u16string_view installed_runtime_key =
    u"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::u16string_view installed_runtime_value = u"EBWebView";

struct RuntimeLocation {
    WinPath client_library; // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
    int runtime_type = webview2::runtime_type_installed;
};

// The client library of a runtime's version folder.
[[nodiscard]] WinPath client_library_of(const WinPath& runtime_folder);

// The runtime named by `browser_folder`, else the installed one; an error when there is none.
[[nodiscard]] std::expected<RuntimeLocation, std::string>
locate_runtime(const std::optional<std::u16string>& browser_folder);

// The browser folder the start-up chose, if any.
[[nodiscard]] std::optional<std::u16string> browser_folder_from_environment();

// A loaded client library and its entry point.
class RuntimeLibrary {
public:
    [[nodiscard]] static std::expected<RuntimeLibrary, std::string>
    load(const RuntimeLocation& location);

    // Starts creating the environment, its profile in `user_data_folder`. `done` is called on
    // this thread (which must be in a single-threaded apartment and pump messages) with the
    // environment or the sentence that says why there is none; perhaps before this returns.
    void create_environment(
        const WinPath& user_data_folder,
        std::function<void(std::expected<ComPtr<webview2::ICoreWebView2Environment>, std::string>)>
            done) const;

private:
    RuntimeLibrary(Module module, webview2::CreateEnvironmentInternal entry, RuntimeLocation where)
        : module_(std::move(module)), entry_(entry), location_(std::move(where)) {}

    Module module_;
    webview2::CreateEnvironmentInternal entry_;
    RuntimeLocation location_;
};

// "the system's text (os error 0x...)" for a failed COM call.
[[nodiscard]] std::string hresult_text(HRESULT result);

} // namespace pellary::host::win32
