/*
 * Checks that losing the display while an operation holds the controller defers the lock until
 * that operation ends, and that the lock then goes through the backend and leaves the snapshot
 * locked.
 */
#include "fake_host.h"
#include "fakes.h"
#include "lib/app.h"
#include "lib/display_loss.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace pellary {
namespace {

using namespace std::chrono_literals;

// The display lost while an operation runs: nothing is locked until that operation has ended,
// then the vault is locked on the calling thread.
TEST(DisplayLoss, LocksOnceTheRunningOperationHasEnded) {
    auto backend = std::make_shared<testing::FakeBackend>();
    VaultModel model;
    model.vault_path = WinPath(u"C:\\Vaults\\Safe.vhdx");
    model.status = status::Unlocked{};
    auto controller = std::make_shared<VaultController>(
        std::nullopt, backend, std::make_shared<testing::FakeOpener>(), std::move(model));
    testing::FakeHostApplication application;
    application.manage(std::make_shared<App>(controller));

    auto operation = Operation::begin(*controller, RequireClosed::No);
    ASSERT_TRUE(operation);
    // The call runs on its own thread because it blocks for as long as `operation` is held; the
    // 500 ms timeout only shows that it is still waiting.
    auto lost = std::async(std::launch::async, [&] { lock_on_display_loss(application); });
    EXPECT_EQ(lost.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(backend->calls().empty());

    // Ending the operation is what lets the pending lock go ahead.
    operation.reset();
    ASSERT_EQ(lost.wait_for(30s), std::future_status::ready);
    std::vector<std::string> operations;
    for (const auto& call : backend->calls()) {
        operations.push_back(call.operation);
    }
    // The lock is followed by a check of the vault file, and nothing else reaches the backend.
    EXPECT_EQ(operations, (std::vector<std::string>{"lock", "check"}));
    EXPECT_EQ(controller->build_snapshot().kind, "locked");
}

} // namespace
} // namespace pellary
