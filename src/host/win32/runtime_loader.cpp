// The loader: the machine's registry in its 32-bit view, LoadLibraryExW limited to the library's
// folder and System32, and the client library's undocumented entry point, which the runtime's own
// loader calls the same way.
#include "host/win32/runtime_loader.h"

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <cstdio>
#include <memory>

namespace pellary::host::win32 {
namespace {

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

struct KeyTraits {
    using Native = HKEY;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { RegCloseKey(native); }
};

// A folder that an elevated program may load code from: a full drive-letter path on a local
// fixed drive. Refused: network paths, which name another machine's files; the device and
// verbatim forms, which can reach a network or any device under a local-looking name; relative
// paths, which depend on this process's current folders; and any "%", an unexpanded variable.
bool is_local_fixed_folder(const WinPath& folder) {
    const std::u16string& units = folder.units();
    if (folder.prefix_kind() != PathPrefix::Disk || !folder.has_root() ||
        units.find(u'%') != std::u16string::npos) {
        return false;
    }
    return get_drive_type(WinPath(units.substr(0, 2) + u"\\")) == win::drive_fixed;
}

// The installed runtime's folder as the machine's registry names it, if it names one that
// is_local_fixed_folder accepts. Only a REG_SZ value counts: an expandable one would be expanded
// from this process's environment, which the user who started it chose. RegGetValueW, unless told
// not to, expands one and answers it as REG_SZ, so expansion is turned off and the type checked.
std::optional<WinPath> installed_folder() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(std::u16string(installed_runtime_key)), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    UniqueHandle<KeyTraits> key(opened);
    const std::u16string value(installed_runtime_value);
    constexpr DWORD restrict_to = RRF_RT_REG_SZ | RRF_NOEXPAND;
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (RegGetValueW(key.get(), nullptr, wide(value), restrict_to, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ || bytes < sizeof(wchar_t)) {
        return std::nullopt;
    }
    std::u16string folder(bytes / sizeof(char16_t), u'\0');
    if (RegGetValueW(key.get(), nullptr, wide(value), restrict_to, &type, folder.data(), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    folder.resize(folder.find(u'\0') == std::u16string::npos ? folder.size() : folder.find(u'\0'));
    WinPath path(std::move(folder));
    if (!is_local_fixed_folder(path)) {
        return std::nullopt;
    }
    return path;
}

// Hands the runtime's answer to the function the loader was given.
using EnvironmentCompleted =
    Callback<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             webview2::iid_create_environment_completed_handler, HRESULT,
             webview2::ICoreWebView2Environment*>;

// The options object the runtime asks for its settings: the defaults, and the version of the
// interface these declarations were written from as the oldest runtime the host works with.
class EnvironmentOptions final : public ComObject<webview2::ICoreWebView2EnvironmentOptions,
                                                  webview2::iid_environment_options> {
public:
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return answer(u"", value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return answer(u"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return answer(u"1.0.3719.77", value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) {
            return E_POINTER;
        }
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return E_NOTIMPL;
    }

private:
    static HRESULT answer(std::u16string_view text, LPWSTR* value) {
        if (value == nullptr) {
            return E_POINTER;
        }
        const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*value == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::copy(text.begin(), text.end(), reinterpret_cast<char16_t*>(*value));
        (*value)[text.size()] = L'\0';
        return S_OK;
    }
};

} // namespace

std::string hresult_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return system_message(static_cast<std::uint32_t>(result)) + " (error " + code + ")";
}

WinPath client_library_of(const WinPath& runtime_folder) {
    return runtime_folder.join(u"EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

std::optional<std::u16string> browser_folder_from_environment() {
    auto entries = environment_block();
    if (!entries) {
        return std::nullopt;
    }
    const std::u16string prefix = std::u16string(browser_folder_variable) + u"=";
    for (const auto& entry : *entries) {
        if (entry.size() > prefix.size() && entry.starts_with(prefix)) {
            return entry.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::expected<RuntimeLocation, std::string>
locate_runtime(const std::optional<std::u16string>& browser_folder) {
    if (browser_folder) {
        return RuntimeLocation{client_library_of(WinPath(*browser_folder)),
                               webview2::runtime_type_fixed_folder};
    }
    // The program runs elevated: the user's own registry could name any library to run so.
    if (auto folder = installed_folder()) {
        return RuntimeLocation{client_library_of(*folder), webview2::runtime_type_installed};
    }
    return std::unexpected(std::string(
        "the Microsoft Edge WebView2 Runtime, which shows Pellary's window, is not installed"));
}

std::expected<RuntimeLibrary, std::string> RuntimeLibrary::load(const RuntimeLocation& location) {
    // A full path, so no search for the library itself; its own imports come from its folder
    // and System32 only.
    Module module(LoadLibraryExW(wide(location.client_library.units()), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) {
        return std::unexpected(
            "the WebView2 runtime's library " + location.client_library.text() +
            " could not be loaded: " +
            IoError::from_code(GetLastError(), "LoadLibraryExW", location.client_library.text())
                .text());
    }
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(module.get()),
                                           webview2::create_environment_internal_name);
    if (address == nullptr) {
        return std::unexpected("the WebView2 runtime's library " + location.client_library.text() +
                               " has no entry point " + webview2::create_environment_internal_name);
    }
    return RuntimeLibrary(std::move(module),
                          reinterpret_cast<webview2::CreateEnvironmentInternal>(
                              reinterpret_cast<void (*)()>(address)),
                          location);
}

void RuntimeLibrary::create_environment(
    const WinPath& user_data_folder,
    std::function<void(std::expected<ComPtr<webview2::ICoreWebView2Environment>, std::string>)>
        done) const {
    // The runtime may answer before the call returns, or fail the call without answering: the
    // first of the two outcomes counts.
    auto answered = std::make_shared<bool>(false);
    auto finish =
        [answered,
         done](std::expected<ComPtr<webview2::ICoreWebView2Environment>, std::string> outcome) {
            if (!std::exchange(*answered, true)) {
                done(std::move(outcome));
            }
        };
    auto handler = EnvironmentCompleted::make(
        [finish](HRESULT result, webview2::ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || environment == nullptr) {
                finish(std::unexpected("the WebView2 runtime could not start: " +
                                       hresult_text(FAILED(result) ? result : E_POINTER)));
            } else {
                finish(ComPtr<webview2::ICoreWebView2Environment>::share(environment));
            }
            return S_OK;
        });
    auto options = ComPtr<webview2::ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
    const HRESULT started = entry_(true, location_.runtime_type, wide(user_data_folder.units()),
                                   options.get(), handler.get());
    if (FAILED(started)) {
        finish(std::unexpected("the WebView2 runtime could not start: " + hresult_text(started)));
    }
}

} // namespace pellary::host::win32
