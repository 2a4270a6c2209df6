// An open that reaches a named pipe lets the pipe's server identify this program, never act as
// it: every path may come from outside, and this program runs elevated.
#include "platform/files.h"
#include "platform/win32/windows_headers.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace pellary {
namespace {

TEST(PipeClient, TheServerMayOnlyIdentifyTheCaller) {
    const std::wstring name =
        L"\\\\.\\pipe\\pellary-identify-" + std::to_wstring(GetCurrentProcessId()) + L".vhdx";
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    OsHandle server_end(server);

    auto client = create_file(WinPath(std::u16string(name.begin(), name.end())),
                              win::generic_read | win::generic_write, 0, win::open_existing, 0);
    ASSERT_OK(client);
    EXPECT_EQ(get_file_type(*client), win::file_type_pipe);
    // A server may impersonate its client only once it has read from it.
    const char byte = 'x';
    ASSERT_OK(write_all(*client, std::as_bytes(std::span(&byte, 1))));
    char received = 0;
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(server, &received, 1, &count, nullptr));
    ASSERT_TRUE(ImpersonateNamedPipeClient(server));
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD size = 0;
    const BOOL read =
        opened && GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    if (opened) {
        CloseHandle(token);
    }
    RevertToSelf();
    ASSERT_TRUE(read);
    if (testing::running_under_wine()) {
        GTEST_SKIP() << "Wine gives every pipe server its client's impersonation level";
    }
    EXPECT_EQ(level, SecurityIdentification);
}

} // namespace
} // namespace pellary
