// The loader's road to the runtime: the folder the start-up chose, else the registry's
// installed runtime, and a sentence for each way it can be missing. The stand-in runtime (and,
// as a library without the entry point, the stand-in virtdisk.dll) are loaded into this test.
#include "host/win32/runtime_loader.h"
#include "platform/win32/windows_headers.h"
#include "platform/win_constants.h"
#include "support/script_child_install.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace pellary {
namespace {

using host::win32::locate_runtime;
using host::win32::RuntimeLibrary;
using host::win32::RuntimeLocation;

// The folder of prebuilt libraries the tests copy from, given by the build as PELLARY_STAND_INS.
const std::filesystem::path stand_ins = PELLARY_STAND_INS;

// The installed runtime's registry value under `root` while it lives.
class InstalledRuntime {
public:
    // Writes the value EBWebView in the 32-bit registry view. Its byte size counts the terminating
    // null: a 4-character folder takes (4 + 1) * 2 = 10 bytes. EXPECT lets the test go on after a
    // failure and report it.
    InstalledRuntime(HKEY root, const std::wstring& folder, DWORD type = REG_SZ) : root_(root) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, key_name().c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"EBWebView", 0, type,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Deletes only this key, in the same 32-bit view, and ignores any error so the destructor
    // never fails.
    ~InstalledRuntime() { RegDeleteKeyExW(root_, key_name().c_str(), KEY_WOW64_32KEY, 0); }
    InstalledRuntime(const InstalledRuntime&) = delete;
    InstalledRuntime& operator=(const InstalledRuntime&) = delete;

private:
    static std::wstring key_name() {
        // The key name is widened one char at a time, which holds only for ASCII names.
        const auto name = host::win32::installed_runtime_key;
        return {name.begin(), name.end()};
    }
    HKEY root_;
};

// The file name of the library that is copied beside a client library; the tests check that the
// loader finds it only in the runtime's own folder.
constexpr const char* stand_in_faults = "pellary-webview-faults.dll";

// A runtime folder `name` holding `library` as its client library and the libraries `beside`.
WinPath runtime_folder(const testing::TempFolder& temp, const std::string& name,
                       const char* library, std::initializer_list<const char*> beside = {}) {
    // The layout is <name>/EBWebView/x64/EmbeddedBrowserWebView.dll, which the tests expect
    // client_library_of to rebuild from the returned <name> folder.
    const std::filesystem::path folder = temp.host(name + "/EBWebView/x64");
    std::filesystem::create_directories(folder);
    // copy_file with default options throws when the target exists, so each name can be used only
    // once per TempFolder.
    std::filesystem::copy_file(stand_ins / library, folder / "EmbeddedBrowserWebView.dll");
    for (const char* other : beside) {
        std::filesystem::copy_file(stand_ins / other, folder / other);
    }
    return temp.win(name);
}

// This process's current folder while it lives.
class CurrentFolder {
public:
    explicit CurrentFolder(const WinPath& folder) {
        // The folder is saved so the destructor can restore it, and later tests start where they
        // did before.
        wchar_t saved[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, saved);
        saved_ = saved;
        EXPECT_TRUE(SetCurrentDirectoryW(reinterpret_cast<const wchar_t*>(folder.units().c_str())));
    }
    ~CurrentFolder() { SetCurrentDirectoryW(saved_.c_str()); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::wstring saved_;
};

// The exact sentence locate_runtime gives when no runtime is found; the tests compare whole
// strings against it.
const std::string not_installed =
    "the Microsoft Edge WebView2 Runtime, which shows Pellary's window, is not installed";

// The installed runtime's client library as found, or the sentence that says there is none.
std::string installed_runtime() {
    // nullopt means no folder was chosen, so locate_runtime has only the registry to go on.
    auto found = locate_runtime(std::nullopt);
    return found ? found->client_library.text() : found.error();
}

TEST(RuntimeLoader, TakesTheChosenFolderElseTheMachinesInstalledRuntime) {
    // A chosen folder gives its client library under EBWebView\x64 with runtime_type 1, while the
    // registry's runtime gives 0.
    auto chosen = locate_runtime(u"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\"
                                 u"120.0.2210.91");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->client_library.text(),
              "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\"
              "EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(chosen->runtime_type, 1);

    // Before any key is written nothing is found, and a key under HKEY_CURRENT_USER still changes
    // nothing.
    EXPECT_EQ(installed_runtime(), not_installed);
    // The user's registry is never read: this program runs elevated.
    InstalledRuntime user(HKEY_CURRENT_USER, L"C:\\user\\130.0.1.2");
    EXPECT_EQ(installed_runtime(), not_installed);

    InstalledRuntime machine(HKEY_LOCAL_MACHINE, L"C:\\machine\\131.0.1.2");
    auto installed = locate_runtime(std::nullopt);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->client_library.text(),
              "C:\\machine\\131.0.1.2\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(installed->runtime_type, 0);
}

TEST(RuntimeLoader, TakesOnlyAFullPathOnALocalFixedDriveFromTheRegistry) {
    struct Case {
        const wchar_t* folder;
        DWORD type;
    };
    for (const auto& [folder, type] : {
             Case{L"\\\\server\\share\\131.0.1.2", REG_SZ},
             Case{L"//server/share/131.0.1.2", REG_SZ},
             Case{L"\\\\?\\UNC\\server\\share\\131.0.1.2", REG_SZ},
             Case{L"\\\\?\\C:\\machine\\131.0.1.2", REG_SZ},
             Case{L"\\\\.\\C:\\machine\\131.0.1.2", REG_SZ},
             Case{L"machine\\131.0.1.2", REG_SZ},
             Case{L"\\machine\\131.0.1.2", REG_SZ},
             Case{L"C:machine\\131.0.1.2", REG_SZ},
             Case{L"%ProgramFiles(x86)%\\131.0.1.2", REG_SZ},
             Case{L"C:\\%RUNTIME%\\131.0.1.2", REG_SZ},
             Case{L"B:\\131.0.1.2", REG_SZ}, // no such drive
             Case{L"C:\\machine\\131.0.1.2", REG_EXPAND_SZ},
         }) {
        InstalledRuntime machine(HKEY_LOCAL_MACHINE, folder, type);
        EXPECT_EQ(installed_runtime(), not_installed)
            << WinPath(reinterpret_cast<const char16_t*>(folder)).text();
    }
}

TEST(RuntimeLoader, SaysWhatIsMissing) {
    testing::TempFolder temp;
    // Points under a folder that is never created.
    const RuntimeLocation nowhere{temp.win("none/EmbeddedBrowserWebView.dll"), 1};
    auto missing = RuntimeLibrary::load(nowhere);
    ASSERT_FALSE(missing);
    // Only the prefix is checked, because the system's own text follows it.
    EXPECT_TRUE(missing.error().starts_with("the WebView2 runtime's library " +
                                            nowhere.client_library.text() +
                                            " could not be loaded: "))
        << missing.error();

    // The system's message names the library in its insert.
    std::filesystem::create_directories(temp.host("text/EBWebView/x64"));
    // A text file at the client library's path: loading refuses it as a bad executable format, and
    // the expected sentence carries the system message for that path and the OS error number.
    temp.write("text/EBWebView/x64/EmbeddedBrowserWebView.dll", "not a library");
    const RuntimeLocation text{host::win32::client_library_of(temp.win("text")), 1};
    const std::string path = text.client_library.text();
    auto refused = RuntimeLibrary::load(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the WebView2 runtime's library " + path + " could not be loaded: " +
                                   system_message(win::error_bad_exe_format, path) +
                                   " (os error 193)");
    // No '%' may remain, which shows the insert in the system's message was filled in.
    EXPECT_EQ(refused.error().find('%'), std::string::npos) << refused.error();
    // Once in the sentence, once in the system's message.
    EXPECT_NE(refused.error().find(path, refused.error().find(path) + 1), std::string::npos)
        << refused.error();

    // A real library that loads but lacks CreateWebViewEnvironmentWithOptionsInternal, so the
    // entry point lookup is what fails.
    const WinPath other = runtime_folder(temp, "rt", "virtdisk.dll");
    const RuntimeLocation no_entry{host::win32::client_library_of(other), 1};
    EXPECT_EQ(RuntimeLibrary::load(no_entry).error(),
              "the WebView2 runtime's library " + no_entry.client_library.text() +
                  " has no entry point CreateWebViewEnvironmentWithOptionsInternal");
}

// A copy of the stand-in runtime's own library beside this test program while it lives.
class BesideTheProgram {
public:
    BesideTheProgram() {
        std::filesystem::copy_file(stand_ins / stand_in_faults, path_,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    ~BesideTheProgram() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    BesideTheProgram(const BesideTheProgram&) = delete;
    BesideTheProgram& operator=(const BesideTheProgram&) = delete;

private:
    std::filesystem::path path_ = testing::test_program_folder() / stand_in_faults;
};

// Before any test that starts the stand-in runtime, which then stays loaded with what it imports.
TEST(RuntimeLoader, TakesTheRuntimesOwnLibrariesFromItsFolderOnly) {
    // If the library were already loaded in the process, it would satisfy the load and prove
    // nothing; that is why this test must run before any test that starts the runtime.
    ASSERT_EQ(GetModuleHandleA(stand_in_faults), nullptr);
    testing::TempFolder temp;
    // Planted where a search by default would find it: the current folder and the program's.
    std::filesystem::create_directories(temp.host("planted"));
    std::filesystem::copy_file(stand_ins / stand_in_faults, temp.host("planted") / stand_in_faults);
    const BesideTheProgram beside;
    const RuntimeLocation bare{
        host::win32::client_library_of(runtime_folder(temp, "bare", "EmbeddedBrowserWebView.dll")),
        1};
    {
        CurrentFolder planted(temp.win("planted"));
        // With the faults library present only in the current folder and beside the program,
        // loading still fails with the module-not-found message, so neither default search place
        // is used.
        auto refused = RuntimeLibrary::load(bare);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "the WebView2 runtime's library " + bare.client_library.text() +
                      " could not be loaded: " + system_message(win::error_mod_not_found) +
                      " (os error 126)");
    }
    const RuntimeLocation whole{
        host::win32::client_library_of(
            runtime_folder(temp, "whole", "EmbeddedBrowserWebView.dll", {stand_in_faults})),
        1};
    // Once the library sits in the runtime folder beside the client library, the same load
    // succeeds.
    auto loaded = RuntimeLibrary::load(whole);
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST(RuntimeLoader, AnEnvironmentThatFailsIsReported) {
    testing::TempFolder temp;
    const WinPath folder =
        runtime_folder(temp, "rt", "EmbeddedBrowserWebView.dll", {stand_in_faults});
    auto library = RuntimeLibrary::load({host::win32::client_library_of(folder), 1});
    ASSERT_TRUE(library) << library.error();
    host::win32::Apartment apartment;
    ASSERT_TRUE(apartment.ready());
    // The variable is set only for this test and cleared again below, so later tests in the
    // process get a working environment.
    SetEnvironmentVariableW(L"PELLARY_WEBVIEW_FAIL", L"environment");
    std::optional<std::string> failure;
    library->create_environment(temp.win("profile"), [&](auto environment) {
        // Success stores an empty string, so failure is set either way and the message loop below
        // ends.
        failure = environment ? std::string() : environment.error();
    });
    MSG message;
    // The result arrives through posted messages, so they are pumped until the callback has run or
    // GetMessageW returns 0 or -1.
    while (!failure && GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    SetEnvironmentVariableW(L"PELLARY_WEBVIEW_FAIL", nullptr);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("the WebView2 runtime could not start: ")) << *failure;
    // The report must end with the failing HRESULT in hexadecimal.
    EXPECT_TRUE(failure->ends_with(" (error 0x80070002)")) << *failure;
}

} // namespace
} // namespace pellary
