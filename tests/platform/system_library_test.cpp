// Functions of system DLLs found by full path: a real one is called, and a missing DLL, a
// missing function and a DLL planted beside the program answer the loader's codes.
#include "platform/session_info.h"
#include "platform/win32/system_library.h"
#include "platform/win_constants.h"
#include "support/script_child_install.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace pellary {
namespace {

TEST(SystemFunction, CallsTheFunctionOfTheSystemDll) {
    const auto process_id =
        SystemFunction<unsigned long()>::find(u"kernel32.dll", "GetCurrentProcessId");
    ASSERT_OK(process_id);
    EXPECT_EQ((*process_id)(), current_process_id());
}

TEST(SystemFunction, AnswersTheLoadersCodeWhenNothingIsFound) {
    ASSERT_TRUE(std::filesystem::exists(testing::test_program_folder() / "pellary-planted.dll"));
    struct Case {
        std::u16string_view dll;
        const char* name;
        std::uint32_t code;
    };
    for (const auto& [dll, name, code] : {
             Case{u"NoSuch.dll", "NoSuchFunction", win::error_mod_not_found},
             Case{u"kernel32.dll", "NoSuchFunction", win::error_proc_not_found},
             // Beside the program, not in the system directory.
             Case{u"pellary-planted.dll", "planted_function", win::error_mod_not_found},
         }) {
        const auto found = find_system_function_address(dll, name);
        ASSERT_FALSE(found) << name;
        EXPECT_EQ(found.error().code(), code) << name;
        EXPECT_EQ(found.error().operation(), name);
    }
}

} // namespace
} // namespace pellary
