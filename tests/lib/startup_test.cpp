/*
 * Tests the steps that prepare the process at startup and the choice of a web runtime folder.
 * Environment variables are matched by name prefix and removed, raw environment entries are split
 * into name and value, and SystemRoot and windir are pinned to the Windows folder. Further tests
 * cover reading that folder with fallbacks, parsing four-part version numbers, and picking the
 * highest-versioned runtime folder that contains the executable. The environment tests change the
 * real process environment and read it back through variable().
 */
#include "lib/process_hardening.h"
#include "lib/webview_runtime.h"
#include "platform/environment.h"
#include "platform/system_folders.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace pellary {
namespace {

// Reads the live environment block and returns the value of the first entry whose name equals name
// exactly, compared case-sensitively. It returns nullopt if the block cannot be read or no entry
// matches.
std::optional<std::u16string> variable(std::u16string_view name) {
    auto block = environment_block();
    if (!block) {
        return std::nullopt;
    }
    for (const auto& entry : *block) {
        auto parts = split_environment_entry(entry);
        if (parts && parts->first == name) {
            return std::u16string(parts->second);
        }
    }
    return std::nullopt;
}

TEST(ScrubbedVariableName, OnlyTheStartOfTheNameCountsInAnyAsciiCase) {
    // By these rows, names beginning COR_, CORECLR_, COMPLUS_, DOTNET_ or WEBVIEW2_ in any ASCII
    // case are removed. A prefix without its trailing underscore, or one found later in the name,
    // does not count.
    const std::pair<std::u16string, bool> rows[] = {
        {u"COR_PROFILER", true},
        {u"cor_enable_profiling", true},
        {u"CoreClr_EnableEventPipe", true},
        {u"complus_x", true},
        {u"DOTNET_ROOT", true},
        {u"WebView2_User_Data_Folder", true},
        {u"WEBVIEW2_", true},
        {u"CORE_X", false},
        {u"COR", false},
        {u"DOTNETX", false},
        {u"MY_DOTNET_X", false},
        {u"WEBVIEW2", false},
        {u"PATH", false},
        {u"=C:", false},
        // Only a to z are upper-cased: a dotless i does not make "COR_".
        {u"\u0131COR_X", false},
        {u"DOTNET_\xD800", false}, // an unpaired surrogate stays, whatever it begins with
    };
    for (const auto& [name, removed] : rows) {
        const auto result = scrubbed_variable_name(name, u"DOTNET_ROOT");
        EXPECT_EQ(result.has_value(), removed) << to_utf8_lossy(name);
        if (result) {
            EXPECT_EQ(*result, name); // the name itself, not its upper-cased copy
        }
    }
}

TEST(SplitEnvironmentEntry, TheNameEndsAtTheFirstEqualsAfterItsFirstCharacter) {
    using Parts = std::optional<std::pair<std::u16string_view, std::u16string_view>>;
    // A leading '=' belongs to the name, so "=C:=C:\x" gives the name "=C:". An entry with no
    // further '=' gives nullopt, and so does an empty entry.
    const std::pair<std::u16string_view, Parts> rows[] = {
        {u"PATH=C:\\x", std::pair{u"PATH", u"C:\\x"}},
        {u"=C:=C:\\x", std::pair{u"=C:", u"C:\\x"}},
        {u"A==b", std::pair{u"A", u"=b"}},
        {u"EMPTY=", std::pair{u"EMPTY", u""}},
        {u"NOVALUE", std::nullopt},
        {u"=", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& [entry, parts] : rows) {
        EXPECT_EQ(split_environment_entry(entry), parts) << to_utf8_lossy(entry);
    }
}

TEST(ScrubEnvironment, RemovesTheFiveFamiliesAndKeepsTheRest) {
    const std::u16string_view removed[] = {u"COR_PROFILER", u"cor_enable_profiling", u"DOTNET_ROOT",
                                           u"WebView2_User_Data_Folder"};
    const std::u16string_view kept[] = {u"CORE_X", u"MY_DOTNET_X", u"PELLARY_TEST_VALUE"};
    for (auto name : removed) {
        ASSERT_TRUE(testing::succeeded(set_environment_variable(name, u"1")));
    }
    for (auto name : kept) {
        // The kept variables hold a removable name as their value, which shows that only names are
        // matched.
        ASSERT_TRUE(testing::succeeded(set_environment_variable(name, u"COR_PROFILER")));
    }
    ASSERT_TRUE(scrub_environment().has_value());
    for (auto name : removed) {
        EXPECT_FALSE(variable(name)) << to_utf8_lossy(name);
    }
    for (auto name : kept) {
        EXPECT_EQ(variable(name), u"COR_PROFILER") << to_utf8_lossy(name);
        (void)set_environment_variable(name, std::nullopt);
    }
}

// The web engine's families go as well, but for the one variable a driver's start keeps.
TEST(ScrubEnvironment, RemovesTheEnginesFamiliesButItsKeptVariable) {
    // The engine adds the WEBKIT_ and JSC_ families and spares the one named variable.
    const host::EngineVariables engine{{u"WEBKIT_", u"JSC_"}, u"WEBKIT_INSPECTOR_SERVER"};
    const std::u16string_view removed[] = {u"WEBKIT_INSPECTOR_HTTP_SERVER",
                                           u"WEBKIT_INSPECTOR_PIPE", u"webkit_exec_path",
                                           u"JSC_useJIT", u"COR_PROFILER"};
    const std::u16string_view kept[] = {u"WEBKIT_INSPECTOR_SERVER", u"WEBKIT", u"MY_WEBKIT_X",
                                        u"JSCX"};
    for (auto name : removed) {
        // Removed and kept variables get different values, so a kept variable reading back its own
        // value shows it was left untouched.
        ASSERT_TRUE(testing::succeeded(set_environment_variable(name, u"127.0.0.1:9557")));
    }
    for (auto name : kept) {
        ASSERT_TRUE(testing::succeeded(set_environment_variable(name, u"127.0.0.1:9558")));
    }
    ASSERT_TRUE(scrub_environment(engine).has_value());
    for (auto name : removed) {
        EXPECT_FALSE(variable(name)) << to_utf8_lossy(name);
    }
    for (auto name : kept) {
        EXPECT_EQ(variable(name), u"127.0.0.1:9558") << to_utf8_lossy(name);
    }
    // Without a kept variable, as in every start but the driver's, the server goes too.
    ASSERT_TRUE(scrub_environment({engine.prefixes, std::nullopt}).has_value());
    EXPECT_FALSE(variable(u"WEBKIT_INSPECTOR_SERVER"));
    for (auto name : kept) {
        (void)set_environment_variable(name, std::nullopt);
    }
}

TEST(PinWindowsDirVariables, ReplaceWhatTheParentPassed) {
    // Simulates a parent that passed a wrong SystemRoot and no windir at all; pinning must
    // overwrite the one and create the other.
    ASSERT_TRUE(testing::succeeded(set_environment_variable(u"SystemRoot", u"D:\\Elsewhere")));
    ASSERT_TRUE(testing::succeeded(set_environment_variable(u"windir", std::nullopt)));
    ASSERT_TRUE(pin_windows_dir_variables().has_value());
    EXPECT_EQ(variable(u"SystemRoot"), windows_dir().units());
    EXPECT_EQ(variable(u"windir"), windows_dir().units());
}

TEST(WindowsDir, FallsBackWhenTheLookupFailsOrOverflows) {
    // The buffer is 260 units: "D:\WINNT" followed by 252 NULs. A count from 1 to 259 takes that
    // many leading units, so 1 gives "D" and 259 keeps 251 NULs. A count of 0, 260 or more falls
    // back to C:\Windows.
    const std::u16string buffer = u"D:\\WINNT" + std::u16string(252, u'\0');
    const std::pair<std::uint32_t, std::u16string> rows[] = {
        {8, u"D:\\WINNT"},     {1, u"D"},
        {0, u"C:\\Windows"},   {259, buffer.substr(0, 259)},
        {260, u"C:\\Windows"}, {300, u"C:\\Windows"},
    };
    for (const auto& [count, expected] : rows) {
        EXPECT_EQ(windows_dir_from_lookup(buffer, count).units(), expected) << count;
    }
}

TEST(WindowsDir, IsTheSameValueFromEveryThread) {
    std::vector<WinPath> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        // Eight threads call windows_dir at the same time; all of them must get the same non-empty
        // value.
        threads.emplace_back([&slot] { slot = windows_dir(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(std::ranges::all_of(seen, [&](const WinPath& p) { return p == seen.front(); }));
    EXPECT_FALSE(seen.front().empty());
}

TEST(RuntimeVersion, FourDecimalNumbersOfThirtyTwoBits) {
    using V = std::array<std::uint32_t, 4>;
    // A version needs exactly four dot-separated decimal fields. A leading '+' and leading zeros
    // are accepted, and 4294967295 is the largest value. Empty, sign-only, non-digit or padded
    // fields are rejected, as are values one past that maximum.
    const std::pair<const char*, std::optional<V>> rows[] = {
        {"120.0.2210.133", V{120, 0, 2210, 133}},
        {"+120.0.1.5", V{120, 0, 1, 5}},
        {"120.0.01.5", V{120, 0, 1, 5}},
        {"4294967295.0.0.0", V{4294967295U, 0, 0, 0}},
        {"120.0.1", std::nullopt},
        {"120.0.1.5.7", std::nullopt},
        {"120.0.1.5.", std::nullopt},
        {"120..1.5", std::nullopt},
        {"-1.0.0.0", std::nullopt},
        {"4294967296.0.0.0", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"+.0.0.0", std::nullopt},
        {"1.0.0.0 ", std::nullopt},
    };
    for (const auto& [name, version] : rows) {
        const auto parsed = parse_runtime_version(name);
        ASSERT_EQ(parsed.has_value(), version.has_value()) << name;
        if (parsed) {
            EXPECT_EQ(parsed->parts, *version) << name;
        }
    }
}

class RuntimeFolder : public ::testing::Test {
protected:
    // Makes a version-named subfolder that holds the runtime executable as a file.
    void runtime(const std::string& name) { folder_.write(name + "/msedgewebview2.exe", "MZ"); }
    // Returns the name of the folder best_webview_runtime picks, or nullopt when none qualifies.
    std::optional<std::string> chosen() {
        auto best = best_webview_runtime(folder_.win());
        if (!best) {
            return std::nullopt;
        }
        return to_utf8_lossy(*best->folder.file_name());
    }
    testing::TempFolder folder_;
};

TEST_F(RuntimeFolder, NumbersAreComparedNotTexts) {
    runtime("99.0.0.0");
    runtime("120.0.2210.91");
    runtime("120.0.2210.133");
    // Compared as text, "99..." would beat "120..." and ".91" would beat ".133"; as numbers,
    // 120.0.2210.133 wins.
    EXPECT_EQ(chosen(), "120.0.2210.133");
    EXPECT_EQ(best_webview_runtime(folder_.win())->folder, folder_.win("120.0.2210.133"));
}

TEST_F(RuntimeFolder, WithoutTheExecutableAsAFileNothingQualifies) {
    // A folder without the executable, a directory that only carries the executable's name, a
    // plain file and a non-version folder all fail to qualify.
    folder_.write("130.0.0.0/readme.txt", "no runtime");
    std::filesystem::create_directories(folder_.host("131.0.0.0/msedgewebview2.exe"));
    folder_.write("132.0.0.0", "a plain file named like a version");
    folder_.write("not-a-version/msedgewebview2.exe", "MZ");
    EXPECT_EQ(chosen(), std::nullopt);
    runtime("1.0.0.0");
    EXPECT_EQ(chosen(), "1.0.0.0");
}

TEST_F(RuntimeFolder, AMissingFolderGivesNothing) {
    EXPECT_FALSE(best_webview_runtime(folder_.win("absent")));
}

} // namespace
} // namespace pellary
