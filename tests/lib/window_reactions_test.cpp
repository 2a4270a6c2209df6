/*
 * Tests how handle_window_event reacts to host window events, using a fake host application and a
 * fake disk backend. A close, or a session end while a vault may be open, locks the vault before
 * the program exits. A failed lock, or an operation already under way, refuses the close and
 * brings the window back. Focus refreshes the status and emits the state. Each test builds a fresh
 * controller, App and "main" window through start(), delivers events with send(), then reads the
 * fake application's ordered log and the backend's recorded calls. The reactions finish after
 * send() returns, so tests wait with wait_for(n), or pause briefly before asserting that nothing
 * happened.
 */
#include "fake_host.h"
#include "fakes.h"
#include "lib/app.h"
#include "lib/window_reactions.h"
#include "model/snapshot.h"

#include <future>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

namespace pellary {
namespace {

using Kind = host::WindowEvent::Kind;
using testing::FakeBackend;
using testing::FakeHostApplication;
using testing::FakeHostWindow;

// The error a close gets while another operation holds the controller; tests look for it both
// inside the emitted state JSON and in the refusal log entry.
const std::string wait_text = "Wait for the current Pellary operation to finish, then try again.";

class WindowReactions : public ::testing::Test {
protected:
    // Must run before send(), which uses window_. The controller has no settings path, so nothing
    // is written to disk. The window's name "main" is what appears in log entries such as "focus
    // main".
    void start(std::optional<WinPath> vault, VaultStatus status = status::Locked{}) {
        VaultModel model;
        model.vault_path = std::move(vault);
        model.status = std::move(status);
        controller_ = std::make_shared<VaultController>(
            std::nullopt, backend_, std::make_shared<testing::FakeOpener>(), std::move(model));
        app_ = std::make_shared<App>(controller_);
        application_->manage(app_);
        window_ = std::make_shared<FakeHostWindow>(application_, "main");
        application_->main_window = window_;
    }

    // Hands one event to the hook; answers whether the close was prevented.
    bool send(Kind kind) {
        // The event lives only for this call, and close_prevented() is read as soon as the hook
        // returns. The answer is therefore what the hook decided at once, before any lock or exit
        // takes place.
        host::WindowEvent event(kind);
        // The hook is handed the window as the base host::Window type, so the fake is converted
        // first.
        std::shared_ptr<host::Window> window = window_;
        handle_window_event(window, event);
        return event.close_prevented();
    }

    // The exact log line for an emitted state, built from the controller's snapshot at the moment
    // of the call. Call it only once the state has settled, or it will not match what was logged.
    std::string state_entry() const {
        return "emit pellary://state " + to_json(controller_->build_snapshot());
    }

    // Keeps only the operation names, in call order, so a test can compare a whole sequence such
    // as {"lock", "check"} in one assertion.
    std::vector<std::string> backend_operations() {
        std::vector<std::string> out;
        for (const auto& call : backend_->calls()) {
            out.push_back(call.operation);
        }
        return out;
    }

    // Both fakes are created with the fixture. Loops over cases replace them before calling
    // start() again, so each case begins with an empty log and no recorded calls.
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeHostApplication> application_ = std::make_shared<FakeHostApplication>();
    std::shared_ptr<VaultController> controller_;
    std::shared_ptr<App> app_;
    std::shared_ptr<FakeHostWindow> window_;
};

const WinPath vault = WinPath(u"C:\\Vaults\\Safe.vhdx");

// Without a vault, the close is still prevented, and the exit follows without any backend call.
// The closing flag is not left set afterwards.
TEST_F(WindowReactions, ACloseWithoutAVaultExitsWithCodeZeroAndNoDiskWork) {
    start(std::nullopt);
    EXPECT_TRUE(send(Kind::CloseRequested));
    // wait_for(n) waits until the log holds n entries and returns the log, so this shows the exit
    // was the only entry.
    EXPECT_EQ(application_->wait_for(1), std::vector<std::string>{"exit 0"});
    EXPECT_TRUE(backend_->calls().empty());
    EXPECT_FALSE(app_->closing.load());
}

// The lock runs even when the recorded status is Locked, followed by a check, and only then the
// exit.
TEST_F(WindowReactions, ACloseLocksEvenALockedVaultThenExits) {
    start(vault, status::Locked{});
    EXPECT_TRUE(send(Kind::CloseRequested));
    EXPECT_EQ(application_->wait_for(1), std::vector<std::string>{"exit 0"});
    EXPECT_EQ(backend_operations(), (std::vector<std::string>{"lock", "check"}));
}

TEST_F(WindowReactions, AFailedLockKeepsTheWindowAndBringsItBackWithTheError) {
    start(vault, status::Unlocked{});
    // The lock fails with a message that the controller wraps into its own error text, shown
    // below.
    backend_->lock_result = std::unexpected(VaultError::failed("A file in the vault is open."));
    EXPECT_TRUE(send(Kind::CloseRequested));
    // Four entries are expected: the state, the restore, the focus and the refusal.
    const auto log = application_->wait_for(4);
    const std::string error = "Pellary could not verify that the encrypted disk detached.\n\n"
                              "A file in the vault is open.";
    ASSERT_EQ(controller_->build_snapshot().error, error);
    // The state first, then the window restored, then focused, then told why it stays; never an
    // exit.
    EXPECT_EQ(log, (std::vector<std::string>{state_entry(), "unminimize main", "focus main",
                                             "close refused main: " + error}));
    EXPECT_FALSE(application_->exit_requested());
    EXPECT_FALSE(app_->closing.load());
}

TEST_F(WindowReactions, AFaultInsideTheReactionsNeitherEndsTheProgramNorSticks) {
    start(vault, status::Unlocked{});
    // Every backend call throws, so the lock faults. The test checks that the fault ends up as an
    // error in the state, with the same four entries as a failed lock, and that closing is reset.
    backend_->on_call = [](const char*) {
        throw std::system_error(EAGAIN, std::generic_category());
    };
    EXPECT_TRUE(send(Kind::CloseRequested));
    const auto log = application_->wait_for(4);
    const auto error = controller_->build_snapshot().error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(log, (std::vector<std::string>{state_entry(), "unminimize main", "focus main",
                                             "close refused main: " + *error}));
    EXPECT_FALSE(application_->exit_requested());
    EXPECT_FALSE(app_->closing.load());

    // A later focus is still handled: it is not prevented and adds a fifth entry with the current
    // state. checking ends false, so the fault left no flag stuck.
    EXPECT_FALSE(send(Kind::Focused));
    EXPECT_EQ(application_->wait_for(5).back(), state_entry());
    EXPECT_FALSE(controller_->build_snapshot().checking);
}

TEST_F(WindowReactions, ACloseDuringAnOperationAsksToWaitAndASecondCloseTriesAgain) {
    start(vault, status::Locked{});
    {
        // Holding an operation for this scope keeps the controller busy, so the close cannot start
        // its lock and no backend call is made.
        auto operation = Operation::begin(*controller_, RequireClosed::No);
        ASSERT_TRUE(operation);
        EXPECT_TRUE(send(Kind::CloseRequested));
        const auto log = application_->wait_for(4);
        ASSERT_EQ(log.size(), 4U);
        EXPECT_NE(log[0].find(R"("busy":true)"), std::string::npos);
        EXPECT_NE(log[0].find("\"error\":\"" + wait_text + "\""), std::string::npos);
        EXPECT_EQ(log[1], "unminimize main");
        EXPECT_EQ(log[2], "focus main");
        EXPECT_EQ(log[3], "close refused main: " + wait_text);
        EXPECT_TRUE(backend_->calls().empty());
    }
    // The operation was released when its scope ended, so this close locks and exits. The exit is
    // the fifth entry, after the four from the refused close.
    EXPECT_TRUE(send(Kind::CloseRequested));
    EXPECT_EQ(application_->wait_for(5).back(), "exit 0");
}

// Nobody is there to close again: the session's end waits for the operation (a creation where
// no vault was included), then locks the vault it leaves, and ends.
TEST_F(WindowReactions, TheSessionEndDuringAnOperationWaitsForItThenLocksAndEnds) {
    // The model is changed to `after` while the operation runs. The lock must therefore use the
    // path present when the operation ends, not the one present when the session end arrived.
    const std::pair<std::optional<WinPath>, WinPath> cases[] = {
        {vault, vault},                                   // an unlock, a move
        {std::nullopt, WinPath(u"C:\\Vaults\\New.vhdx")}, // the first vault's creation
    };
    for (const auto& [before, after] : cases) {
        // Fresh fakes per case, so the log and the call list start empty.
        application_ = std::make_shared<FakeHostApplication>();
        backend_ = std::make_shared<FakeBackend>();
        start(before, status::Locked{});
        const std::string name = after.text();
        {
            auto operation = Operation::begin(*controller_, RequireClosed::No);
            ASSERT_TRUE(operation);
            EXPECT_TRUE(send(Kind::SessionEnding)) << name;
            // A fixed pause, in which a premature refusal, exit or lock would show up in the
            // checks that follow.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Neither refused nor ended while the operation runs, and no lock begun.
            EXPECT_TRUE(application_->entries().empty()) << name;
            EXPECT_TRUE(backend_->calls().empty()) << name;
            // closing is set at once, marking the session end as in progress while it waits.
            EXPECT_TRUE(app_->closing.load()) << name;
            // Plays the operation's outcome: the vault is now at `after` and unlocked. Leaving the
            // scope then releases the operation, which lets the held session end go on to its
            // lock.
            controller_->with_model([&](VaultModel& model) {
                model.vault_path = after;
                model.status = status::Unlocked{};
            });
        }
        EXPECT_EQ(application_->wait_for(1), std::vector<std::string>{"exit 0"}) << name;
        ASSERT_EQ(backend_operations(), (std::vector<std::string>{"lock", "check"})) << name;
        // The lock ran on the path set during the operation.
        EXPECT_EQ(backend_->calls()[0].path, after.text()) << name;
    }
}

TEST_F(WindowReactions, ASecondCloseOrTheSessionEndWhileLockingIsAbsorbed) {
    start(vault, status::Unlocked{});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Inside "lock" the backend signals `entered` and then blocks until `release` is set. This
    // keeps the first close in its locking phase while the test sends more events. The lock is
    // called only once, as the final assertion confirms, so `entered` is set only once.
    backend_->on_call = [&](const char* operation) {
        if (std::string_view(operation) == "lock") {
            entered.set_value();
            released.wait();
        }
    };
    EXPECT_TRUE(send(Kind::CloseRequested));
    entered.get_future().wait();
    EXPECT_TRUE(app_->closing.load());
    EXPECT_TRUE(send(Kind::CloseRequested)); // prevented too, and nothing started
    EXPECT_TRUE(send(Kind::SessionEnding));  // held for the lock that runs, and nothing started
    release.set_value();
    EXPECT_EQ(application_->wait_for(1), std::vector<std::string>{"exit 0"});
    // A pause after the exit, then the log must still hold that single exit. This shows neither
    // absorbed event later caused a second exit or a refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(application_->entries(), std::vector<std::string>{"exit 0"});
    EXPECT_EQ(backend_operations(), (std::vector<std::string>{"lock", "check"}));
}

TEST_F(WindowReactions, TheSessionEndIsHeldForTheLockWhenTheVaultMayBeOpen) {
    struct Case {
        std::optional<WinPath> vault;
        VaultStatus status;
        bool held;
    };
    // Only a known vault whose status is not Locked holds the session end. Without a vault, or
    // with a vault known to be locked, the session ends at once: the event is not prevented,
    // nothing is logged and no disk work is done.
    const Case cases[] = {
        {std::nullopt, status::Unknown{}, false},
        {vault, status::Locked{}, false},
        {vault, status::Unlocked{}, true},
        {vault, status::Unknown{}, true},
        {vault, status::Unavailable{"Lock state could not be verified."}, true},
    };
    for (const Case& c : cases) {
        application_ = std::make_shared<FakeHostApplication>();
        backend_ = std::make_shared<FakeBackend>();
        start(c.vault, c.status);
        // The snapshot JSON serves as the case name printed when an assertion fails.
        const std::string name = to_json(controller_->build_snapshot());
        EXPECT_EQ(send(Kind::SessionEnding), c.held) << name;
        if (c.held) {
            // Ended as a close ends: after the lock.
            EXPECT_EQ(application_->wait_for(1), std::vector<std::string>{"exit 0"}) << name;
            EXPECT_EQ(backend_operations(), (std::vector<std::string>{"lock", "check"})) << name;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(application_->entries().empty()) << name;
            EXPECT_TRUE(backend_->calls().empty()) << name;
        }
    }
}

// Starting from Unknown, focus queries the status and then verifies it. A detached disk reads as
// "locked" in the single state entry, which is emitted only after the refresh.
TEST_F(WindowReactions, FocusRefreshesThenEmitsTheState) {
    start(vault, status::Unknown{});
    backend_->status_result = DiskStatus(DetachedDisk{});
    EXPECT_FALSE(send(Kind::Focused));
    const auto log = application_->wait_for(1);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0], state_entry());
    EXPECT_NE(log[0].find(R"("kind":"locked")"), std::string::npos);
    EXPECT_EQ(backend_operations(), (std::vector<std::string>{"status", "verify"}));
}

TEST_F(WindowReactions, FocusWithoutAVaultEmitsKindNoneWithoutDiskWork) {
    start(std::nullopt);
    // The return value is not checked here; focus is never prevented, as the other focus tests
    // show.
    send(Kind::Focused);
    const auto log = application_->wait_for(1);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find(R"("kind":"none")"), std::string::npos);
    EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(WindowReactions, FocusDuringARefreshEmitsCheckingWithoutASecondQuery) {
    start(vault, status::Locked{});
    // The backend's status call will block until release(), keeping the first refresh in progress.
    backend_->hold_status();
    send(Kind::Focused);
    // Makes sure the first refresh is inside the status call before the second focus arrives.
    backend_->wait_until_held();
    send(Kind::Focused);
    // The only entry so far comes from the second focus, because the first refresh is still
    // blocked. That entry shows checking true, and no second status query is started.
    const auto first = application_->wait_for(1);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_NE(first[0].find(R"("checking":true)"), std::string::npos);
    // Releasing lets the first refresh finish and emit the second entry, with checking back to
    // false. The single status and verify pair confirms only one query ran.
    backend_->release();
    const auto both = application_->wait_for(2);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_NE(both[1].find(R"("checking":false)"), std::string::npos);
    EXPECT_EQ(backend_operations(), (std::vector<std::string>{"status", "verify"}));
}

TEST_F(WindowReactions, OtherEventsDoNothing) {
    start(vault, status::Locked{});
    // None of these kinds is prevented, and none is acted upon.
    for (Kind kind : {Kind::Unfocused, Kind::Moved, Kind::Resized, Kind::Destroyed}) {
        EXPECT_FALSE(send(kind));
    }
    // Not even the application was looked up: no thread was started.
    EXPECT_EQ(window_->application_lookups.load(), 0);
    EXPECT_TRUE(application_->entries().empty());
    EXPECT_FALSE(app_->closing.load());
}

} // namespace
} // namespace pellary
