// The loader's road to the runtime: the folder the start-up chose, else the registry's
// installed runtime, and a sentence for each way it can be missing. The stand-in runtime (and,
// as a library without the entry point, the stand-in virtdisk.dll) are loaded into this test.
#include "host/win32/runtime_loader.h"
#include "platform/win32/windows_headers.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace pellary {
namespace {

using host::win32::locate_runtime;
using host::win32::RuntimeLibrary;
using host::win32::RuntimeLocation;

const std::filesystem::path stand_ins = PELLARY_STAND_INS;

// The installed runtime's registry value under `root` while it lives.
class InstalledRuntime {
public:
    InstalledRuntime(HKEY root, const std::wstring& folder) : root_(root) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, key_name().c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"EBWebView", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    ~InstalledRuntime() { RegDeleteKeyExW(root_, key_name().c_str(), KEY_WOW64_32KEY, 0); }
    InstalledRuntime(const InstalledRuntime&) = delete;
    InstalledRuntime& operator=(const InstalledRuntime&) = delete;

private:
    static std::wstring key_name() {
        const auto name = host::win32::installed_runtime_key;
        return {name.begin(), name.end()};
    }
    HKEY root_;
};

// A runtime folder holding `library` as its client library.
WinPath runtime_folder(const testing::TempFolder& temp, const char* library) {
    std::filesystem::create_directories(temp.host("rt/EBWebView/x64"));
    std::filesystem::copy_file(stand_ins / library,
                               temp.host("rt/EBWebView/x64/EmbeddedBrowserWebView.dll"));
    return temp.win("rt");
}

TEST(RuntimeLoader, TakesTheChosenFolderElseTheInstalledRuntime) {
    auto chosen = locate_runtime(u"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\"
                                 u"120.0.2210.91");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->client_library.text(),
              "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\"
              "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(chosen->runtime_type, 1);

    EXPECT_EQ(locate_runtime(std::nullopt),
              std::unexpected(std::string("the Microsoft Edge WebView2 Runtime, which shows "
                                          "Pellary's window, is not installed")));
    {
        InstalledRuntime user(HKEY_CURRENT_USER, L"C:\\user\\130.0.1.2");
        auto installed = locate_runtime(std::nullopt);
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->client_library.text(),
                  "C:\\user\\130.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
        EXPECT_EQ(installed->runtime_type, 0);
        // The machine's runtime comes first.
        InstalledRuntime machine(HKEY_LOCAL_MACHINE, L"C:\\machine\\131.0.1.2");
        EXPECT_EQ(locate_runtime(std::nullopt)->client_library.text(),
                  "C:\\machine\\131.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    }
}

TEST(RuntimeLoader, SaysWhatIsMissing) {
    testing::TempFolder temp;
    const RuntimeLocation nowhere{temp.win("none/EmbeddedBrowserWebView.dll"), 1};
    auto missing = RuntimeLibrary::load(nowhere);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the WebView2 runtime's library " +
                                            nowhere.client_library.text() +
                                            " could not be loaded: "))
        << missing.error();

    const WinPath other = runtime_folder(temp, "virtdisk.dll");
    const RuntimeLocation no_entry{host::win32::client_library_of(other), 1};
    EXPECT_EQ(RuntimeLibrary::load(no_entry).error(),
              "the WebView2 runtime's library " + no_entry.client_library.text() +
                  " has no entry point CreateWebViewEnvironmentWithOptionsInternal");
}

TEST(RuntimeLoader, AnEnvironmentThatFailsIsReported) {
    testing::TempFolder temp;
    const WinPath folder = runtime_folder(temp, "EmbeddedBrowserWebView.dll");
    auto library = RuntimeLibrary::load({host::win32::client_library_of(folder), 1});
    ASSERT_TRUE(library) << library.error();
    host::win32::Apartment apartment;
    ASSERT_TRUE(apartment.ready());
    SetEnvironmentVariableW(L"PELLARY_WEBVIEW_FAIL", L"environment");
    std::optional<std::string> failure;
    library->create_environment(temp.win("profile"), [&](auto environment) {
        failure = environment ? std::string() : environment.error();
    });
    MSG message;
    while (!failure && GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    SetEnvironmentVariableW(L"PELLARY_WEBVIEW_FAIL", nullptr);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("the WebView2 runtime could not start: ")) << *failure;
    EXPECT_TRUE(failure->ends_with(" (error 0x80070002)")) << *failure;
}

} // namespace
} // namespace pellary
