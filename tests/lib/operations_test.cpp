/*
 * Tests the vault operations (create, choose, unlock, lock, reveal and status refresh) by driving
 * a VaultController built over a temporary folder, with fake backend, opener and dialogs. A shared
 * event log records backend calls, folder openings and Secret releases in the order they happened.
 * That order lets tests check that the password is wiped right after the backend call that used
 * it, and before anything is opened. Each test seeds the model's path and status and sets the
 * fakes' canned results. It then runs one operation and checks the returned Snapshot, the recorded
 * backend calls, the log and the settings file.
 */
#include "base/secret.h"
#include "command_harness.h"
#include "fakes.h"
#include "lib/status_refresh.h"
#include "lib/vault_operations.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace pellary {
namespace {

using Kind = VaultError::Kind;
using testing::FakeBackend;
using testing::FakeDialogs;
using testing::FakeOpener;
using testing::TempFolder;

// Every test uses this password. Its length sets the expected release entry built by wiped(), and
// the fake backend records the text in each BackendCall so tests can check exactly what reached
// it.
const std::string password_text = "correct horse battery";

// Backend calls and password releases in the order they happened.
std::mutex events_mutex;
std::vector<std::string> events;

// Takes the lock because the release observer and the fake hooks can run on a background thread,
// as in the refresh tests that start a std::thread.
void log_event(std::string event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
}

// Gives each test a fresh temp folder and fresh fakes. The release observer is installed in SetUp
// and removed in TearDown, so it never logs into a later test's run.
class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is a global, so it must be emptied here; otherwise entries from the previous
        // test would lead the sequence.
        events.clear();
        // The observer sees the bytes at release time. It logs "wiped N" only when every byte is
        // zero and "NOT WIPED N" otherwise, so an expected wiped() entry fails if the secret was
        // released unzeroed or had a different length.
        Secret::set_release_observer([](std::span<const char> bytes) {
            const bool zeroed =
                std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
            log_event(std::string(zeroed ? "wiped " : "NOT WIPED ") + std::to_string(bytes.size()));
        });
        // Backend calls and openings go into the same log as releases, so one vector shows their
        // relative order.
        backend_->on_call = [](const char* operation) { log_event(operation); };
        opener_->on_open = [] { log_event("open"); };
        // Both paths are Windows-style paths inside the temp folder. The settings file does not
        // exist until an operation saves it, which lets tests assert that nothing was remembered.
        vault_ = folder_.win("vaults/Safe.vhdx");
        settings_ = folder_.win("roaming/settings.json");
    }
    void TearDown() override { Secret::set_release_observer(nullptr); }

    // Stores the controller in controller_ so the returned reference stays valid for the test. A
    // later call replaces controller_, and the fixture then drops its hold on the earlier
    // controller, so a reference from that earlier call should no longer be used.
    VaultController& make_controller(std::optional<WinPath> vault,
                                     VaultStatus status = status::Locked{}) {
        VaultModel model;
        model.vault_path = std::move(vault);
        model.status = std::move(status);
        controller_ =
            std::make_shared<VaultController>(settings_, backend_, opener_, std::move(model));
        return *controller_;
    }

    // Builds a new Secret on each call, so each use is released, and logged, on its own.
    static Secret password() { return Secret(password_text); }

    // Copies the log under the lock so a background thread cannot append while it is being copied.
    std::vector<std::string> logged() {
        std::lock_guard lock(events_mutex);
        return events;
    }

    // Gives the entry expected when password() is released: for the 21-character text this is
    // "wiped 21".
    static std::string wiped() { return "wiped " + std::to_string(password_text.size()); }

    TempFolder folder_;
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    std::shared_ptr<VaultController> controller_;
    WinPath vault_;
    WinPath settings_;
};

// Builds an attached disk with the other two fields fixed. By the probe table below, a false
// fourth field yields an Unknown status with the unencrypted message, so true is the ordinary
// protected case.
AttachedDisk attached_disk(const WinPath& path, std::optional<std::string> mount,
                           bool suspended = false) {
    return AttachedDisk{path, std::move(mount), 2, true, suspended};
}

// --- create_vault -----------------------------------------------------------------------------

TEST_F(Operations, CreateUnlocksRemembersAndRevealsTheNewVault) {
    auto& controller = make_controller(std::nullopt, status::Unknown{});
    std::filesystem::create_directories(folder_.host("vaults"));
    // The fake's unlock succeeds and mounts at E:\, so create continues on to reveal.
    backend_->unlock_result = UnlockResult{vault_, "E:\\", 2};
    const Snapshot snapshot = create_vault(controller, vault_, password());
    EXPECT_EQ(snapshot.kind, "unlocked");
    EXPECT_EQ(snapshot.mount_point, "E:\\");
    EXPECT_EQ(snapshot.vault_path, vault_.text());
    EXPECT_FALSE(snapshot.busy);
    EXPECT_FALSE(snapshot.error);
    EXPECT_EQ(backend_->calls(),
              (std::vector<testing::BackendCall>{{"create", vault_.text(), password_text},
                                                 {"unlock", vault_.text(), password_text}}));
    // The password is wiped only after both create and unlock have used it, and the drive opens
    // last.
    EXPECT_EQ(logged(), (std::vector<std::string>{"create", "unlock", wiped(), "open"}));
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"E:\\"});
    // Settings hold exactly one key, whose value is the JSON-escaped path. They are written only
    // because the creation produced a vault.
    EXPECT_EQ(folder_.read("roaming/settings.json"),
              "{\"vaultPath\":" + nlohmann::json(vault_.text()).dump() + "}");
}

// A creation refused before it made anything leaves the user's vault remembered, whatever stands
// at the path.
TEST_F(Operations, CreateOverAnExistingFileKeepsThePreviousVault) {
    const WinPath previous = folder_.win("old.vhdx");
    auto& controller = make_controller(previous, status::Locked{});
    // A file already occupies the target, and the fake refuses with AlreadyExists. The test then
    // checks that this file's content is untouched.
    folder_.write("vaults/Safe.vhdx", "someone's file");
    backend_->create_result = std::unexpected(VaultError(Kind::AlreadyExists));
    const Snapshot snapshot = create_vault(controller, vault_, password());
    EXPECT_EQ(snapshot.error, "A file already exists at that location.");
    EXPECT_EQ(snapshot.kind, "locked");
    EXPECT_EQ(snapshot.vault_path, previous.text());
    // Nothing was remembered, so the settings file is never created.
    EXPECT_FALSE(folder_.exists("roaming/settings.json"));
    EXPECT_EQ(folder_.read("vaults/Safe.vhdx"), "someone's file");
    // The refusal stops before unlock, yet the password is still wiped.
    EXPECT_EQ(logged(), (std::vector<std::string>{"create", wiped()}));
}

TEST_F(Operations, CreateWhoseUnlockFailsRemembersTheNewFile) {
    auto& controller = make_controller(std::nullopt, status::Unknown{});
    // The fake writes the vault file during create, so a file exists even though the unlock that
    // follows fails.
    backend_->on_create = [this] { folder_.write("vaults/Safe.vhdx", "vhdx"); };
    backend_->unlock_result = std::unexpected(VaultError(Kind::Timeout));
    const Snapshot snapshot = create_vault(controller, vault_, password());
    EXPECT_EQ(snapshot.error, VaultError(Kind::Timeout).message());
    // A timed-out unlock leaves the status unknown, while the new path is kept because the file
    // now exists.
    EXPECT_EQ(snapshot.kind, "unknown");
    EXPECT_EQ(snapshot.vault_path, vault_.text());
    // No "open" entry appears, since nothing was unlocked.
    EXPECT_EQ(logged(), (std::vector<std::string>{"create", "unlock", wiped()}));
}

TEST_F(Operations, CreateThatLeavesNothingKeepsThePreviousVault) {
    const WinPath previous = folder_.win("old.vhdx");
    auto& controller = make_controller(previous, status::Locked{});
    backend_->create_result = std::unexpected(VaultError(Kind::PasswordTooShort));
    // The fake refuses before writing anything, so the previously remembered vault comes back
    // unchanged.
    const Snapshot snapshot = create_vault(controller, vault_, Secret("short"));
    EXPECT_EQ(snapshot.error, "Use a password of at least 12 characters.");
    EXPECT_EQ(snapshot.vault_path, previous.text());
    EXPECT_EQ(snapshot.kind, "locked");
    EXPECT_FALSE(folder_.exists("roaming/settings.json"));
}

TEST_F(Operations, CreateOnANetworkPathThatCannotBeReachedRemembersNothing) {
    const WinPath previous = folder_.win("old.vhdx");
    auto& controller = make_controller(previous, status::Locked{});
    backend_->create_result = std::unexpected(VaultError::failed("No such server."));
    const Snapshot snapshot =
        create_vault(controller, WinPath(u"\\\\nosuchserver\\share\\v.vhdx"), password());
    EXPECT_EQ(snapshot.error, "No such server.");
    EXPECT_EQ(snapshot.vault_path, previous.text());
    EXPECT_EQ(snapshot.kind, "locked");
    EXPECT_FALSE(folder_.exists("roaming/settings.json"));
}

// Each row gives a state in which the operation must refuse to start: a create while a vault is
// unknown or unlocked, or any operation while busy, or an unlock with no vault.
TEST_F(Operations, RefusedOperationsWipeThePasswordAndChangeNothing) {
    struct Row {
        const char* label;
        std::optional<WinPath> vault;
        VaultStatus status;
        bool busy;
        std::function<Snapshot(VaultController&)> body;
    };
    const WinPath vault = vault_;
    const Row rows[] = {
        {"create with an unknown vault", vault, status::Unknown{}, false,
         [](VaultController& c) { return create_vault(c, WinPath(u"C:\\n.vhdx"), password()); }},
        {"create with an unlocked vault", vault, status::Unlocked{attached_disk(vault, "E:\\")},
         false,
         [](VaultController& c) { return create_vault(c, WinPath(u"C:\\n.vhdx"), password()); }},
        {"create while busy", std::nullopt, status::Unknown{}, true,
         [](VaultController& c) { return create_vault(c, WinPath(u"C:\\n.vhdx"), password()); }},
        {"unlock without a vault", std::nullopt, status::Unknown{}, false,
         [](VaultController& c) { return unlock(c, password()); }},
        {"unlock while busy", vault, status::Locked{}, true,
         [](VaultController& c) { return unlock(c, password()); }},
        {"reveal while busy", vault, status::Locked{}, true,
         [](VaultController& c) { return reveal(c); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The log is a global, so it is cleared for every row, not only in SetUp.
        events.clear();
        VaultModel model;
        model.vault_path = row.vault;
        model.status = row.status;
        model.busy = row.busy;
        // The sentinel error and generation show that a refusal leaves the model as it was, rather
        // than resetting these fields.
        model.error = "kept";
        model.generation = 5;
        // Each row builds its own controller, separate from the fixture's controller_.
        VaultController controller(settings_, backend_, opener_, model);
        const Snapshot snapshot = row.body(controller);
        EXPECT_EQ(snapshot.error, "kept");
        EXPECT_EQ(snapshot.busy, row.busy);
        controller.with_model([&](const VaultModel& after) {
            EXPECT_EQ(after.generation, 5u);
            EXPECT_EQ(after.status, row.status);
            EXPECT_EQ(after.vault_path, row.vault);
        });
        // The refusal happens before any backend call.
        EXPECT_TRUE(backend_->calls().empty());
        const auto log = logged();
        // Reveal takes no password, so only the other rows expect exactly one wiped entry.
        if (std::string(row.label).find("reveal") == std::string::npos) {
            EXPECT_EQ(log, std::vector<std::string>{wiped()});
        }
    }
}

// --- choose_existing_vault --------------------------------------------------------------------

TEST_F(Operations, ChoosingAProtectedVaultRemembersAndProbesIt) {
    auto& controller = make_controller(std::nullopt, status::Unknown{});
    folder_.write("vaults/Safe.vhdx", "vhdx");
    FakeDialogs dialogs;
    dialogs.chosen = folder_.win("vaults/safe.VHDX"); // resolved to the stored name
    const Snapshot snapshot = choose_existing_vault(controller, dialogs, testing::TestWindow());
    EXPECT_EQ(snapshot.kind, "locked");
    EXPECT_EQ(snapshot.vault_path, vault_.text());
    // Choosing a file runs check on it, then status and verify as the probe. None of these carry a
    // password, so the third field is empty.
    EXPECT_EQ(backend_->calls(),
              (std::vector<testing::BackendCall>{{"check", vault_.text(), ""},
                                                 {"status", vault_.text(), ""},
                                                 {"verify", vault_.text(), ""}}));
    // The resolved path, not the spelling the dialog returned, is what gets saved.
    EXPECT_EQ(folder_.read("roaming/settings.json"),
              "{\"vaultPath\":" + nlohmann::json(vault_.text()).dump() + "}");
}

TEST_F(Operations, ChoosingARefusedFileKeepsThePreviousVault) {
    // The fake's check refuses the chosen file. A suspended file shows the error's own message,
    // while an unencrypted one gets the text given in the second row.
    const std::pair<VaultError, std::string> rows[] = {
        {VaultError(Kind::Suspended), VaultError(Kind::Suspended).message()},
        {VaultError(Kind::Unencrypted),
         "This disk image is not encrypted. Create an encrypted Pellary to protect these files."},
    };
    for (const auto& [error, text] : rows) {
        const WinPath previous = folder_.win("old.vhdx");
        auto& controller = make_controller(previous, status::Locked{});
        // Because check fails, the previous vault stays remembered and the settings file is never
        // written.
        backend_->check_result = std::unexpected(error);
        FakeDialogs dialogs;
        dialogs.chosen = vault_;
        const Snapshot snapshot = choose_existing_vault(controller, dialogs, testing::TestWindow());
        EXPECT_EQ(snapshot.error, text);
        EXPECT_EQ(snapshot.vault_path, previous.text());
        EXPECT_EQ(snapshot.kind, "locked");
        EXPECT_FALSE(folder_.exists("roaming/settings.json"));
    }
}

TEST_F(Operations, ChoosingNothingOrWhileRefusedChangesNothing) {
    auto& controller = make_controller(vault_, status::Unknown{});
    FakeDialogs dialogs;
    // The dialog is cancelled because nothing is chosen, so the snapshot comes back unchanged.
    EXPECT_EQ(choose_existing_vault(controller, dialogs, testing::TestWindow()).kind, "unknown");
    dialogs.chosen = folder_.win("other.vhdx"); // refused: the remembered vault is Unknown
    const Snapshot snapshot = choose_existing_vault(controller, dialogs, testing::TestWindow());
    EXPECT_EQ(snapshot.vault_path, vault_.text());
    EXPECT_FALSE(snapshot.error);
    // The dialog opened both times, so the refusal caused by the unknown status is decided only
    // after a path has been chosen.
    EXPECT_EQ(dialogs.shown, 2);
    EXPECT_TRUE(backend_->calls().empty());
}

// --- unlock -----------------------------------------------------------------------------------

TEST_F(Operations, UnlockStoresTheUnlockedDiskAndRevealsIt) {
    auto& controller = make_controller(vault_, status::Locked{});
    backend_->unlock_result = UnlockResult{vault_, "F:\\", 7};
    const Snapshot snapshot = unlock(controller, password());
    EXPECT_EQ(snapshot.kind, "unlocked");
    EXPECT_EQ(snapshot.mount_point, "F:\\");
    EXPECT_FALSE(snapshot.busy);
    EXPECT_EQ(logged(), (std::vector<std::string>{"unlock", wiped(), "open"}));
    EXPECT_EQ(backend_->calls().at(0),
              (testing::BackendCall{"unlock", vault_.text(), password_text}));
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"F:\\"});
}

TEST_F(Operations, FailedUnlockShowsItsTextAfterTheStatusIsProbed) {
    // Each row pairs an unlock failure with the text the user should see for it.
    const std::pair<VaultError, std::string> rows[] = {
        {VaultError(Kind::BadPassword), "That password did not unlock this Pellary."},
        {VaultError(Kind::Busy),
         "A file in Pellary is still open in another app. Close it, then lock again."},
    };
    for (const auto& [error, text] : rows) {
        events.clear();
        auto& controller = make_controller(vault_, status::Unknown{});
        backend_->unlock_result = std::unexpected(error);
        backend_->status_result =
            std::unexpected(VaultError(Kind::Timeout)); // the probe's own text loses
        const Snapshot snapshot = unlock(controller, password());
        EXPECT_EQ(snapshot.error, text);
        // The follow-up status probe failed, so the kind is unknown even though the vault had been
        // remembered.
        EXPECT_EQ(snapshot.kind, "unknown");
        // The status probe runs after the password is wiped. Verify is not called because status
        // failed.
        EXPECT_EQ(logged(), (std::vector<std::string>{"unlock", wiped(), "status"}));
    }
}

TEST_F(Operations, UnlockWithExplorerMissingStaysUnlockedAndSaysSo) {
    auto& controller = make_controller(vault_, status::Locked{});
    backend_->unlock_result = UnlockResult{vault_, "F:\\", 7};
    // The opener fails with OS code 2. The vault stays unlocked, and the error joins a fixed
    // prefix, system_message(2) and the code in parentheses.
    opener_->failure = IoError::from_code(2, "CreateProcessW");
    const Snapshot snapshot = unlock(controller, password());
    EXPECT_EQ(snapshot.kind, "unlocked");
    EXPECT_EQ(snapshot.error, "Pellary is unlocked, but File Explorer could not open it: " +
                                  system_message(2) + " (os error 2)");
}

// --- lock -------------------------------------------------------------------------------------

TEST_F(Operations, LockOutcomes) {
    struct Row {
        const char* label;
        VaultResult<void> lock;
        VaultResult<void> check;
        bool answer;
        const char* kind;
        std::optional<std::string> reason;
        std::optional<std::string> error;
    };
    const std::string busy_text = VaultError(Kind::Busy).message();
    // In the first three rows lock succeeds and check decides the next state. A clean check gives
    // locked; Suspended gives suspended with no error; any other failure gives unavailable, with
    // the error's message as the reason. A failed lock gives false, unknown, and the busy text
    // after a fixed prefix.
    const Row rows[] = {
        {"locked", {}, {}, true, "locked", std::nullopt, std::nullopt},
        {"check says suspended",
         {},
         std::unexpected(VaultError(Kind::Suspended)),
         true,
         "suspended",
         std::nullopt,
         std::nullopt},
        {"check fails",
         {},
         std::unexpected(VaultError(Kind::Missing)),
         true,
         "unavailable",
         VaultError(Kind::Missing).message(),
         std::nullopt},
        {"lock fails",
         std::unexpected(VaultError(Kind::Busy)),
         {},
         false,
         "unknown",
         std::nullopt,
         "Pellary could not verify that the encrypted disk detached.\n\n" + busy_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto& controller = make_controller(vault_, status::Unlocked{attached_disk(vault_, "E:\\")});
        // The stale error "old" must be cleared whenever a row expects no error.
        controller.set_error("old");
        backend_->lock_result = row.lock;
        backend_->check_result = row.check;
        EXPECT_EQ(lock_vault(controller), row.answer);
        const Snapshot snapshot = controller.build_snapshot();
        EXPECT_EQ(snapshot.kind, row.kind);
        EXPECT_EQ(snapshot.reason, row.reason);
        EXPECT_EQ(snapshot.error, row.error);
        EXPECT_FALSE(snapshot.busy);
    }
}

TEST_F(Operations, LockWhileBusyAsksToWaitAndWithoutVaultIsDone) {
    auto& controller = make_controller(vault_, status::Unlocked{attached_disk(vault_, "E:\\")});
    {
        // Holding an Operation marks the controller busy, so lock_vault refuses. The Operation is
        // held only inside this block.
        auto operation = Operation::begin(controller, RequireClosed::No);
        EXPECT_FALSE(lock_vault(controller));
    }
    EXPECT_EQ(controller.build_snapshot().error,
              "Wait for the current Pellary operation to finish, then try again.");
    EXPECT_EQ(controller.build_snapshot().kind, "unlocked");

    // With no vault, lock reports success without calling the backend.
    auto& empty = make_controller(std::nullopt, status::Unknown{});
    EXPECT_TRUE(lock_vault(empty));
    EXPECT_EQ(empty.build_snapshot().kind, "none");
    EXPECT_TRUE(backend_->calls().empty());
}

// --- reveal -----------------------------------------------------------------------------------

TEST_F(Operations, RevealOpensOnlyAnUnlockedDrive) {
    auto& controller = make_controller(vault_, status::Unlocked{attached_disk(vault_, "E:\\")});
    backend_->status_result = DiskStatus(attached_disk(vault_, "G:\\"));
    EXPECT_EQ(reveal(controller).mount_point, "G:\\");
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"G:\\"});

    // A detached disk makes reveal report locked with no error and open nothing.
    backend_->status_result = DiskStatus(DetachedDisk{});
    const Snapshot locked = reveal(controller);
    EXPECT_EQ(locked.kind, "locked");
    EXPECT_FALSE(locked.error);
    EXPECT_EQ(opener_->opened.size(), 1u);
}

// --- status refresh ---------------------------------------------------------------------------

TEST_F(Operations, ProbeTurnsTwoAnswersIntoOneUpdate) {
    struct Row {
        const char* label;
        VaultResult<DiskStatus> status;
        VaultResult<void> verify;
        std::optional<std::string> error;
        VaultStatus result;
    };
    const WinPath v = vault_;
    const std::string missing = VaultError(Kind::Missing).message();
    // Rows cover each combination of the status answer and the verify answer. A suspended attached
    // disk stays Unlocked but carries a warning; an unencrypted one becomes Unknown; a failed
    // status gives Unknown with that status error.
    const Row rows[] = {
        {"detached, protected", DiskStatus(DetachedDisk{}), {}, std::nullopt, status::Locked{}},
        {"detached, suspended", DiskStatus(DetachedDisk{}),
         std::unexpected(VaultError(Kind::Suspended)), std::nullopt, status::Suspended{}},
        {"detached, missing", DiskStatus(DetachedDisk{}),
         std::unexpected(VaultError(Kind::Missing)), missing, status::Unavailable{missing}},
        {"attached, protected",
         DiskStatus(attached_disk(v, "E:\\")),
         {},
         std::nullopt,
         status::Unlocked{attached_disk(v, "E:\\")}},
        {"attached, no letter",
         DiskStatus(attached_disk(v, std::nullopt)),
         {},
         std::nullopt,
         status::Unlocked{attached_disk(v, std::nullopt)}},
        {"attached, suspended",
         DiskStatus(attached_disk(v, "E:\\", true)),
         {},
         "BitLocker protection is suspended for this Pellary. Lock it to restore protection.",
         status::Unlocked{attached_disk(v, "E:\\", true)}},
        {"attached, unencrypted",
         DiskStatus(AttachedDisk{v, "E:\\", 2, false, false}),
         {},
         VaultError(Kind::Unencrypted).message(),
         status::Unknown{}},
        {"status fails",
         std::unexpected(VaultError(Kind::Timeout)),
         {},
         VaultError(Kind::Timeout).message(),
         status::Unknown{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        backend_->status_result = row.status;
        backend_->verify_result = row.verify;
        // The probe is called directly on the backend and needs no controller.
        const StatusUpdate update = probe_vault_status(*backend_, v);
        EXPECT_EQ(update.error, row.error);
        EXPECT_EQ(update.status, row.result);
    }
}

TEST_F(Operations, BackgroundRefreshKeepsAnEarlierErrorAndSkipsWhenBusy) {
    auto& controller = make_controller(vault_, status::Unknown{});
    controller.set_error("earlier failure");
    // This runs synchronously here. The fake's default answers yield Locked, and the probe keeps
    // the earlier error.
    refresh_in_background(controller);
    controller.with_model([](const VaultModel& model) {
        EXPECT_EQ(model.status, VaultStatus(status::Locked{}));
        EXPECT_EQ(model.error, "earlier failure");
        EXPECT_EQ(model.generation, 1u);
        EXPECT_FALSE(model.checking);
    });
    {
        auto operation = Operation::begin(controller, RequireClosed::No);
        // While an Operation is held, refresh skips the backend and reports busy. The generation
        // has reached 2 by this point.
        const Snapshot snapshot = refresh(controller);
        EXPECT_TRUE(snapshot.busy);
        EXPECT_EQ(controller.with_model([](const VaultModel& m) { return m.generation; }), 2u);
    }

    auto& empty = make_controller(std::nullopt, status::Unknown{});
    EXPECT_EQ(refresh(empty).kind, "none");
    EXPECT_EQ(backend_->calls().size(), 2u); // status and verify of the first refresh only
}

TEST_F(Operations, ABackgroundRefreshWhoseBackendThrowsEndsItsCheck) {
    auto& controller = make_controller(vault_, status::Locked{});
    // Only the status call throws, so the refresh fails partway through its probe.
    backend_->on_call = [](const char* operation) {
        if (std::string_view(operation) == "status") {
            throw std::runtime_error("backend fault");
        }
    };
    EXPECT_THROW(refresh_in_background(controller), std::runtime_error);
    // The checking flag is cleared even though the exception propagated.
    EXPECT_FALSE(controller.build_snapshot().checking);

    backend_->on_call = nullptr;
    refresh_in_background(controller); // not skipped as if a check were still running
    // Three calls in all: the status call that threw, then the status and verify of the second
    // refresh.
    EXPECT_EQ(backend_->calls().size(), 3u);
    EXPECT_FALSE(controller.build_snapshot().checking);
}

TEST_F(Operations, AnOperationBeginningMidProbeDiscardsTheProbe) {
    auto& controller = make_controller(vault_, status::Locked{});
    backend_->status_result = std::unexpected(VaultError(Kind::Timeout));
    // hold_status makes the fake's status call block until release(), keeping the probe in flight.
    backend_->hold_status();
    std::thread background([&] { refresh_in_background(controller); });
    backend_->wait_until_held();
    // While the probe is in flight, the controller reports checking.
    EXPECT_TRUE(controller.build_snapshot().checking);
    refresh_in_background(controller); // a second one while the first is in flight does nothing
    // The generation is still 1, so the second refresh did not start a probe of its own.
    EXPECT_EQ(controller.with_model([](const VaultModel& m) { return m.generation; }), 1u);
    {
        auto operation = Operation::begin(controller, RequireClosed::No);
        // Beginning an Operation clears checking at once, even though the probe has not returned
        // yet.
        EXPECT_FALSE(controller.build_snapshot().checking);
        backend_->release();
        background.join();
    }
    const Snapshot snapshot = controller.build_snapshot();
    // The held probe's Timeout was discarded, so the status stays locked and no error appears.
    EXPECT_EQ(snapshot.kind, "locked");
    EXPECT_FALSE(snapshot.error);
    EXPECT_FALSE(snapshot.checking);
}

// --- through the command layer ----------------------------------------------------------------

TEST_F(Operations, GetStateAnswersBusyWhileAnUnlockIsHeld) {
    auto& controller = make_controller(vault_, status::Locked{});
    host::Application application;
    // The App registered with the host application wraps the fixture's controller, so commands act
    // on the same model.
    application.manage(std::make_shared<App>(controller_));
    // An unlock that fails probes status afterwards, so the held status call keeps the unlock
    // command in flight while busy is set.
    backend_->hold_status();
    backend_->unlock_result = std::unexpected(VaultError(Kind::BadPassword));
    auto unlocking = testing::invoke(application, "unlock", {{"password", password_text}});
    backend_->wait_until_held(); // the unlock body is in its refresh, busy set
    // get_state is answered while the unlock is still running, and it reports busy.
    auto state = testing::invoke(application, "get_state", nlohmann::json::object());
    EXPECT_NE(state.get().json.find(R"("busy":true)"), std::string::npos);
    backend_->release();
    const auto reply = unlocking.get();
    // After release, the unlock's reply shows busy cleared and the bad-password text.
    EXPECT_NE(reply.json.find(R"("busy":false)"), std::string::npos);
    EXPECT_NE(reply.json.find("That password did not unlock this Pellary."), std::string::npos);
    (void)controller;
}

} // namespace
} // namespace pellary
