/*
 * Tests the dialog requests for creating and choosing a vault, the extension added to a chosen new
 * path, and the command that returns that path as JSON. A FakeDialogs stands in for the host and
 * records the requests it is given.
 */
#include "command_harness.h"
#include "fakes.h"
#include "lib/vault_dialogs.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

using testing::FakeDialogs;

TEST(VaultDialogs, RequestsCarryTheirTitlesAndTheOneVaultType) {
    const host::FileType vault_type{"Pellary vault", {"vhdx"}};
    const host::DialogRequest save = new_vault_request();
    EXPECT_EQ(save.kind, host::DialogKind::SaveFile);
    EXPECT_EQ(save.title, "Create Pellary");
    EXPECT_EQ(save.initial_name, "Pellary.vhdx");
    EXPECT_EQ(save.file_types, std::vector{vault_type});
    EXPECT_FALSE(save.options);

    const host::DialogRequest open = existing_vault_request();
    EXPECT_EQ(open.kind, host::DialogKind::OpenFile);
    EXPECT_EQ(open.title, "Choose Pellary");
    EXPECT_FALSE(open.initial_name);
    EXPECT_EQ(open.file_types, std::vector{vault_type});
    EXPECT_FALSE(open.options);
}

// A path whose name already ends in ".vhdx", in any case, is kept as it is. Otherwise ".vhdx" is
// appended, so "Safe.txt" becomes "Safe.txt.vhdx", and so does a name with a trailing dot.
TEST(VaultDialogs, ANewVaultsNameEndsInVhdx) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\v\\Safe.vhdx", "C:\\v\\Safe.vhdx"},
        {"C:\\v\\Safe.VHDX", "C:\\v\\Safe.VHDX"},
        {"C:\\v\\Safe.vHdX", "C:\\v\\Safe.vHdX"},
        {"C:\\v\\Safe", "C:\\v\\Safe.vhdx"},
        {"C:\\v\\Safe.txt", "C:\\v\\Safe.txt.vhdx"},
        {"C:\\v\\Safe.vhdx.", "C:\\v\\Safe.vhdx..vhdx"},
    };
    for (const auto& [chosen, answered] : rows) {
        FakeDialogs dialogs;
        dialogs.chosen = WinPath::from_utf8(chosen);
        const auto path = choose_new_vault_path(dialogs, testing::TestWindow());
        ASSERT_TRUE(path) << chosen;
        EXPECT_EQ(path->text(), answered);
        // Each call issues exactly one request, and it is the new-vault request.
        EXPECT_EQ(dialogs.requests, std::vector{new_vault_request()});
    }
}

TEST(VaultDialogs, TheCommandAnswersThePathOrNullAndTouchesNoState) {
    host::Application application;
    auto dialogs = std::make_shared<FakeDialogs>();
    application.set_dialogs(dialogs);
    // No App is registered: the command must not need one.
    auto cancelled = testing::invoke(application, "choose_new_vault_path", nullptr);
    // Cancelling answers JSON null.
    EXPECT_EQ(cancelled.get().json, "null");

    dialogs->chosen = WinPath::from_utf8("C:\\Users\\Ann\\\"Quoted\"");
    auto chosen = testing::invoke(application, "choose_new_vault_path", nullptr);
    const auto reply = chosen.get();
    EXPECT_EQ(reply.outcome, host::Call::Outcome::Answered);
    // The reply has the extension added, with its backslashes and quotes escaped as JSON.
    EXPECT_EQ(reply.json, R"("C:\\Users\\Ann\\\"Quoted\".vhdx")");
}

} // namespace
} // namespace pellary
