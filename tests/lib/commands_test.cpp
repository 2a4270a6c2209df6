/*
 * Tests the command layer through `invoke`, which dispatches a named call with JSON arguments and
 * waits for its reply. The `Commands` fixture manages an `App` around a `VaultController` that
 * uses a recording fake backend. The tests cover answers given during dispatch, the busy flag, and
 * the state event each page receives before the caller's answer. They also cover unknown names,
 * argument rejection that runs before any command body, wiping of the password, and calls made
 * with no `App` managed. Two tests check that `TaskRuntime::spawn_blocking` turns a thrown
 * exception into an error text and does not make a short job wait behind a blocked one.
 */
#include "command_harness.h"
#include "fake_host.h"
#include "fakes.h"
#include "model/settings.h"

#include <gtest/gtest.h>
#include <thread>

namespace pellary {
namespace {

using testing::FromWindow;
using testing::invoke;
using Outcome = host::Call::Outcome;

class Commands : public ::testing::Test {
protected:
    Commands() {
        controller_ = std::make_shared<VaultController>(std::nullopt, backend_, nullptr);
        // The `App` must be managed before any call; without it every command is rejected, as
        // `CommandsWithoutApp` shows.
        application_.manage(std::make_shared<App>(controller_));
    }

    // Declared first, so it exists before the constructor body hands it to the controller.
    std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
    host::Application application_;
    std::shared_ptr<VaultController> controller_;
};

TEST_F(Commands, GetStateAndDismissErrorAnswerAtOnce) {
    // Puts an error in the model so the state reply must carry it.
    controller_->set_error("Something went wrong.");
    auto state = invoke(application_, "get_state", nlohmann::json::object());
    // Answered before dispatch returned: the future is already ready.
    ASSERT_EQ(state.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(state.get().json.find(R"("error":"Something went wrong.")"), std::string::npos);

    // Null arguments are accepted for a command that takes none.
    auto dismissed = invoke(application_, "dismiss_error", nullptr);
    ASSERT_EQ(dismissed.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto reply = dismissed.get();
    EXPECT_EQ(reply.outcome, Outcome::Answered);
    // The answer is the new state, with the error now null.
    EXPECT_TRUE(reply.json.ends_with(R"("error":null})"));
    EXPECT_FALSE(controller_->build_snapshot().error.has_value());
}

TEST_F(Commands, GetStateShowsBusyWhileAnOperationRuns) {
    // The operation stays alive to the end of the test, keeping the model busy while get_state
    // runs.
    auto operation = Operation::begin(*controller_, RequireClosed::No);
    ASSERT_TRUE(operation.has_value());
    auto state = invoke(application_, "get_state", nlohmann::json::object());
    EXPECT_NE(state.get().json.find(R"("busy":true)"), std::string::npos);
}

// A page that did not start the work (one reloaded while it ran) learns how it ended: every
// page is sent the state before the caller has its answer.
TEST(CommandTasks, SendTheirOutcomeToEveryPageBeforeTheyAnswer) {
    // The fake host records each emitted event as a text entry.
    auto application = std::make_shared<testing::FakeHostApplication>();
    VaultModel model;
    model.vault_path = WinPath(u"C:\\Vaults\\Safe.vhdx");
    // A locked vault with a path gives unlock, lock and refresh a vault to act on.
    model.status = status::Locked{};
    application->manage(std::make_shared<App>(std::make_shared<VaultController>(
        std::nullopt, std::make_shared<testing::FakeBackend>(),
        std::make_shared<testing::FakeOpener>(), std::move(model))));
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"unlock", {{"password", "correct horse"}}},
        {"lock", nlohmann::json::object()},
        {"refresh", nlohmann::json::object()},
    };
    for (const auto& [command, arguments] : calls) {
        // Only entries added by this call are compared.
        const std::size_t before = application->entries().size();
        const testing::Reply reply = invoke(*application, command, arguments).get();
        const std::vector<std::string> entries = application->entries();
        // Entries are read once the reply has arrived, so exactly one state event, equal to the
        // reply, must already have been sent by then.
        EXPECT_EQ(std::vector(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                  std::vector<std::string>{"emit pellary://state " + reply.json})
            << command;
    }
}

TEST_F(Commands, UnknownNamesAreNotHandled) {
    // Matching is exact and case-sensitive; an empty name matches nothing.
    for (const char* name : {"get_statez", "Get_State", "GET_STATE", "lock_vault", ""}) {
        // Unhandled means dispatch declined the call, so no reply is given.
        EXPECT_FALSE(invoke(application_, name, nlohmann::json::object()).handled) << name;
    }
}

struct RejectionRow {
    const char* command;
    nlohmann::json arguments;
    FromWindow window;
    std::string text;
};

TEST_F(Commands, BadArgumentsAreRejectedBeforeAnyBodyRuns) {
    // When several arguments are wrong, the one named is the first declared: create_vault reports
    // the missing path, not the bad password. A key differing only in case counts as missing.
    const RejectionRow rows[] = {
        {"unlock", nlohmann::json::object(), FromWindow::Yes,
         "invalid args `password` for command `unlock`: command unlock missing required key "
         "password"},
        {"unlock",
         {{"password", nullptr}},
         FromWindow::Yes,
         "invalid args `password` for command `unlock`: invalid type: null, expected a string"},
        {"unlock",
         {{"password", 5}},
         FromWindow::Yes,
         "invalid args `password` for command `unlock`: invalid type: integer `5`, expected a "
         "string"},
        {"unlock",
         {{"Password", "correct horse"}},
         FromWindow::Yes,
         "invalid args `password` for command `unlock`: command unlock missing required key "
         "password"},
        {"create_vault",
         {{"password", 5}},
         FromWindow::Yes,
         "invalid args `path` for command `create_vault`: command create_vault missing required "
         "key path"},
        {"create_vault",
         {{"path", "C:\\v.vhdx"}, {"password", false}},
         FromWindow::Yes,
         "invalid args `password` for command `create_vault`: invalid type: boolean `false`, "
         "expected a string"},
        {"add_items",
         {{"folders", "true"}},
         FromWindow::Yes,
         "invalid args `folders` for command `add_items`: invalid type: string, expected a "
         "boolean"},
        {"add_items",
         {{"folders", true}},
         FromWindow::No,
         "command `add_items` must be called from a web-view window"},
        {"choose_existing_vault", nlohmann::json::object(), FromWindow::No,
         "command `choose_existing_vault` must be called from a web-view window"},
        {"choose_new_vault_path", nlohmann::json::object(), FromWindow::No,
         "command `choose_new_vault_path` must be called from a web-view window"},
    };
    for (const RejectionRow& row : rows) {
        SCOPED_TRACE(row.command + (" " + row.arguments.dump()));
        // Reset for each row: a command body that ran would change this error.
        controller_->set_error("untouched");
        auto pending = invoke(application_, row.command, row.arguments, row.window);
        ASSERT_TRUE(pending.handled);
        const auto reply = pending.get();
        EXPECT_EQ(reply.outcome, Outcome::Rejected);
        // The rejection text is sent as a JSON string.
        EXPECT_EQ(reply.json, nlohmann::json(row.text).dump());
        controller_->with_model([](const VaultModel& model) {
            EXPECT_FALSE(model.busy);
            // Generation 0 shows no operation ever began.
            EXPECT_EQ(model.generation, 0u);
            EXPECT_EQ(model.error, "untouched");
        });
    }
    // No row reached the backend.
    EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(Commands, ExtraArgumentsAreIgnored) {
    // Unknown keys beside the required ones do not cause a rejection.
    auto pending = invoke(application_, "unlock", {{"password", "correct horse"}, {"extra", 1}});
    EXPECT_EQ(pending.get().outcome, Outcome::Answered);
}

TEST_F(Commands, ThePasswordIsWipedFromTheCallOnceDecoded) {
    auto pending = invoke(application_, "unlock", {{"password", "correct horse"}});
    pending.get();
    // Once decoded, the arguments are replaced with null, so the password no longer sits in the
    // call.
    EXPECT_TRUE(pending.call->arguments().is_null());
}

TEST(CommandsWithoutApp, AreRejected) {
    host::Application application;
    auto pending = invoke(application, "get_state", nlohmann::json::object());
    EXPECT_EQ(pending.get().json,
              nlohmann::json("state not managed for field `app` on command `get_state`").dump());
}

TEST(TaskRuntime, AFaultingJobRejectsWithItsDescription) {
    host::TaskRuntime runtime;
    std::promise<std::string> outcome;
    // The job throws; its error reaches the completion callback as text instead of escaping.
    runtime.spawn_blocking<int>(
        []() -> int { throw std::runtime_error("disk on fire"); },
        [&](std::expected<int, std::string> result) { outcome.set_value(result.error()); });
    const std::string text = outcome.get_future().get();
    EXPECT_TRUE(text.starts_with("task ")) << text;
    EXPECT_TRUE(text.ends_with(" panicked with message \"disk on fire\"")) << text;
}

TEST(TaskRuntime, AJobQueuedBesideALongOneDoesNotWaitForIt) {
    host::TaskRuntime runtime;
    // One pool thread that has finished its job and sits idle.
    std::promise<void> warmed;
    // Runs one job to completion so the pool has a thread.
    runtime.spawn_blocking<int>([] { return 0; },
                                [&](std::expected<int, std::string>) { warmed.set_value(); });
    warmed.get_future().wait();
    // Gives that thread time to finish and become idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // A long job and a short one queued together: the idle thread can take only one of them.
    std::promise<void> release_long;
    std::shared_future<void> released = release_long.get_future().share();
    std::promise<void> short_done;
    runtime.spawn_blocking<int>(
        [released] {
            // Blocks until the test releases it, occupying one thread.
            released.wait();
            return 1;
        },
        [](std::expected<int, std::string>) {});
    runtime.spawn_blocking<int>([] { return 2; },
                                [&](std::expected<int, std::string>) { short_done.set_value(); });
    // The short job finishes even though the only idle thread may be taken by the blocked job.
    EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Releases the blocked job so it can end.
    release_long.set_value();
}

} // namespace
} // namespace pellary
