// BitLockerBackend's decisions against a scripted runner: the check matrix, the unlock outcome
// table, the lock with its detach window, and what each run was given.
#include "bitlocker/bitlocker_backend.h"
#include "bitlocker/scripted_runner.h"
#include "imagekit.h"
#include "platform/files.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "vhdx/vault_image.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

using namespace std::chrono_literals;
using Kind = VaultError::Kind;
using testing::ScriptedRunner;
namespace answers = testing::answers;

// The password every unlock in this file is given. The unlock table checks that the unlock script,
// and only that script, receives it unchanged.
constexpr std::string_view password = "correct horse battery";

// Shorthand for a failure that carries Windows's text. The text takes part in the comparison, so
// "a" and "b" below count as different errors.
VaultError failed(std::string text) {
    return VaultError::failed(std::move(text));
}

// Each test gets a temporary folder holding a protected vault image at v.vhdx and one scripted
// runner. Answers are queued on the runner with then() and used in order, and runs() records what
// each run was given: its op, request, password and time limit.
class Backend : public ::testing::Test {
protected:
    // Because vault_ is a readable protected image, checks against it pass from the file alone,
    // with no answer queued for Windows.
    Backend() {
        save_image("v.vhdx", imagekit::VaultVolume::Protected);
        vault_ = temp_.win("v.vhdx");
    }

    // The image's virtual size is kept at 256 MiB so each test writes a small file. The ASSERT
    // returns only from this helper, so a failed save is reported while the calling test goes on.
    void save_image(std::string_view relative, imagekit::VaultVolume volume) {
        imagekit::VaultImageOptions options;
        options.vhdx.virtual_size = 256 * imagekit::MiB;
        options.volume = volume;
        ASSERT_TRUE(imagekit::make_vault_image(options).file.save(temp_.host(relative)));
    }

    // Each call builds a new backend on the same runner_, so the runs of several backends in one
    // test add up. UnlockPreCheck's list of ops spans four unlock calls for this reason.
    BitLockerBackend backend(BackendTimeouts timeouts = standard_timeouts) {
        return BitLockerBackend(runner_, timeouts);
    }

    testing::TempFolder temp_;
    WinPath vault_;
    // LockOfAMissingFileAsksWindows replaces this runner for each row. backend() reads the member
    // when it is called, so later backends use the new runner.
    std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

// ---- check and verify_protection --------------------------------------------------------------

struct CheckCase {
    const char* name;
    // "protected", "suspended" and "ntfs" write an image with that volume, "junk" writes text that
    // is no image, and any other value (such as "none") leaves the path empty.
    const char* file;                                 // what stands at the path
    // When set, this answer is queued and exactly one status query is expected. When empty, no
    // query may be made at all.
    std::optional<VaultResult<nlohmann::json>> asked; // Windows's answer, when it is asked
    VaultResult<void> expected;
};

class Check : public Backend, public ::testing::WithParamInterface<CheckCase> {};

// The file is created under the name c.vhdx, so the fixture's own v.vhdx plays no part in these
// cases.
TEST_P(Check, DecidesFromTheFileThenFromWindows) {
    const CheckCase& c = GetParam();
    const std::string file = c.file;
    if (file == "protected" || file == "suspended" || file == "ntfs") {
        save_image("c.vhdx", file == "protected"   ? imagekit::VaultVolume::Protected
                             : file == "suspended" ? imagekit::VaultVolume::Suspended
                                                   : imagekit::VaultVolume::Ntfs);
    } else if (file == "junk") {
        temp_.write("c.vhdx", "not an image");
    }
    if (c.asked) {
        runner_->then(*c.asked);
    }
    // Any query the check makes must be a status run at 30 s that carries no password.
    EXPECT_EQ(backend().check(temp_.win("c.vhdx")), c.expected);
    EXPECT_EQ(runner_->runs().size(), c.asked ? 1u : 0u);
    for (const auto& run : runner_->runs()) {
        EXPECT_EQ(run.op, ScriptOp::Status);
        EXPECT_EQ(run.time_limit, 30s);
        EXPECT_FALSE(run.password);
    }
}

// What a file that is no VHDX yields once Windows has nothing better to say. In the check that
// happens when Windows reports it detached, and in the lock when it reports it attached.
const auto junk_reason = VaultError::not_a_vault("It is not a VHDX disk image.");

// A readable image is decided from its volume alone, with no query. An unreadable file is decided
// by Windows: detached gives the file's own reason, locked passes, suspended and decrypted give
// their errors, and a failed or timed-out query is returned as it came.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Check,
    ::testing::Values(
        CheckCase{"Missing", "none", std::nullopt, std::unexpected(VaultError(Kind::Missing))},
        CheckCase{"Protected", "protected", std::nullopt, {}},
        CheckCase{"Suspended", "suspended", std::nullopt,
                  std::unexpected(VaultError(Kind::Suspended))},
        CheckCase{"Unencrypted", "ntfs", std::nullopt,
                  std::unexpected(VaultError(Kind::Unencrypted))},
        CheckCase{"UnreadableDetached", "junk", answers::detached(), std::unexpected(junk_reason)},
        CheckCase{"UnreadableAttachedProtected", "junk", answers::locked(), {}},
        CheckCase{"UnreadableAttachedSuspended", "junk", answers::suspended(),
                  std::unexpected(VaultError(Kind::Suspended))},
        CheckCase{"UnreadableAttachedDecrypted", "junk", answers::decrypted(),
                  std::unexpected(VaultError(Kind::Unencrypted))},
        CheckCase{"UnreadableQueryFails", "junk", std::unexpected(failed("no storage module")),
                  std::unexpected(failed("no storage module"))},
        CheckCase{"UnreadableQueryTimesOut", "junk", std::unexpected(VaultError(Kind::Timeout)),
                  std::unexpected(VaultError(Kind::Timeout))}),
    [](const auto& info) { return std::string(info.param.name); });

// The path names no file, so the record alone can decide. With the first flag set and the second
// clear, it passes. With both set, it is Suspended even without a mount point. With the first flag
// clear, it is Unencrypted.
TEST_F(Backend, VerifyProtectionWithARecordDecidesFromTheRecordAlone) {
    auto b = backend();
    const WinPath nowhere(u"C:\\nowhere\\x.vhdx");
    EXPECT_EQ(b.verify_protection(nowhere, AttachedDisk{nowhere, std::nullopt, 1, true, true}),
              std::unexpected(VaultError(Kind::Suspended)));
    EXPECT_EQ(b.verify_protection(nowhere, AttachedDisk{nowhere, "E:\\", 1, true, false}),
              VaultResult<void>());
    EXPECT_EQ(b.verify_protection(nowhere, AttachedDisk{nowhere, "E:\\", 1, false, false}),
              std::unexpected(VaultError(Kind::Unencrypted)));
    // None of the record cases ran a script.
    EXPECT_TRUE(runner_->runs().empty());
    // Without a record it is the check.
    EXPECT_EQ(b.verify_protection(nowhere, std::nullopt),
              std::unexpected(VaultError(Kind::Missing)));
    // Without a record, a protected file still passes from the file alone.
    EXPECT_OK(b.verify_protection(vault_, std::nullopt));
}

// The first of the three limits given to the backend is the one the single status run gets. The
// request is just a JSON object holding the path's text.
TEST_F(Backend, StatusIsOneQueryWithTheStatusLimit) {
    runner_->then(answers::unlocked());
    auto b = backend({7s, 60s, 20s});
    EXPECT_EQ(b.status(vault_), DiskStatus(AttachedDisk{vault_, "E:\\", 3, true, false}));
    ASSERT_EQ(runner_->runs().size(), 1u);
    EXPECT_EQ(runner_->runs()[0].time_limit, 7s);
    EXPECT_EQ(runner_->runs()[0].request, (nlohmann::json{{"path", vault_.text()}}));
}

// ---- unlock -------------------------------------------------------------------------------------

struct UnlockCase {
    const char* name;
    VaultResult<nlohmann::json> script;
    // When set, a third run is queued and expected: a status query after the unlock script has
    // answered.
    std::optional<VaultResult<nlohmann::json>> requery; // none: no re-query is made
    // Success compares the whole UnlockResult: vault_, this mount point and disk number 3, which
    // is what answers::unlocked() reports.
    VaultResult<std::string> expected;                  // the mount point, or the error
};

class UnlockOutcome : public Backend, public ::testing::WithParamInterface<UnlockCase> {};

// The first answer is "detached", and v.vhdx is a readable protected image, so the pre-check
// passes. The second run is therefore always the unlock script.
TEST_P(UnlockOutcome, FollowsTheTable) {
    const UnlockCase& c = GetParam();
    runner_->then(answers::detached()).then(c.script);
    if (c.requery) {
        runner_->then(*c.requery);
    }
    const auto result = backend().unlock(vault_, password);
    if (c.expected) {
        ASSERT_OK(result);
        EXPECT_EQ(*result, (UnlockResult{vault_, *c.expected, 3}));
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected.error());
    }
    const auto runs = runner_->runs();
    // Two runs when the script's answer settles the outcome; three when the backend asked again.
    ASSERT_EQ(runs.size(), c.requery ? 3u : 2u);
    EXPECT_EQ(runs[1].op, ScriptOp::Unlock);
    EXPECT_EQ(runs[1].password, std::string(password));
    EXPECT_EQ(runs[1].time_limit, 120s);
    EXPECT_EQ(runs[1].request, (nlohmann::json{{"path", vault_.text()}}));
    // Runs 0 and 2 (when there is a run 2) are plain status queries, so neither may carry the
    // password.
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        if (i < runs.size()) {
            EXPECT_EQ(runs[i].op, ScriptOp::Status);
            EXPECT_EQ(runs[i].time_limit, 30s);
            EXPECT_FALSE(runs[i].password);
        }
    }
}

// An error answer with no text, used for the script's outcomes in the table.
VaultResult<nlohmann::json> fails(Kind kind) {
    return std::unexpected(VaultError(kind));
}
// Wraps an expected error in the unlock's result type, so the table can state failures next to
// mount points.
VaultResult<std::string> answers_error(VaultError error) {
    return std::unexpected(std::move(error));
}

// A clear refusal (bad password, unencrypted, suspended) is answered with no second query. A
// timeout, busy, invalid password, failure or unreadable answer leads to a status query. Only an
// unlocked disk with a letter turns that into success, and a failing query keeps the script's own
// error. A readable answer is judged as it stands: detached or letterless gives invalid_response.
INSTANTIATE_TEST_SUITE_P(
    Table, UnlockOutcome,
    ::testing::Values(
        UnlockCase{"BadPassword", fails(Kind::BadPassword), std::nullopt,
                   answers_error(VaultError(Kind::BadPassword))},
        UnlockCase{"Unencrypted", fails(Kind::Unencrypted), std::nullopt,
                   answers_error(VaultError(Kind::Unencrypted))},
        UnlockCase{"Suspended", fails(Kind::Suspended), std::nullopt,
                   answers_error(VaultError(Kind::Suspended))},
        UnlockCase{"TimeoutButUnlockedMeanwhile", fails(Kind::Timeout), answers::unlocked(),
                   "E:\\"},
        UnlockCase{"TimeoutAndStillLocked", fails(Kind::Timeout), answers::locked(),
                   answers_error(VaultError(Kind::Timeout))},
        UnlockCase{"TimeoutAndSuspended", fails(Kind::Timeout), answers::suspended(),
                   answers_error(VaultError(Kind::Timeout))},
        UnlockCase{"TimeoutAndNoLetter", fails(Kind::Timeout), answers::unlocked_without_letter(),
                   answers_error(VaultError(Kind::Timeout))},
        UnlockCase{"BusyAndDetached", fails(Kind::Busy), answers::detached(),
                   answers_error(VaultError(Kind::Busy))},
        UnlockCase{"InvalidPasswordButAlreadyUnlocked", fails(Kind::InvalidPassword),
                   answers::unlocked(), "E:\\"},
        UnlockCase{"FailedAndTheRequeryFails", std::unexpected(failed("Mount failed.")),
                   std::unexpected(failed("query broke")), answers_error(failed("Mount failed."))},
        UnlockCase{"UnreadableAnswerButUnlocked", nlohmann::json{{"attached", "yes"}},
                   answers::unlocked(), "E:\\"},
        UnlockCase{"UnreadableAnswerAndLocked", nlohmann::json{{"attached", "yes"}},
                   answers::locked(), answers_error(VaultError::invalid_response())},
        UnlockCase{"AnswersDetached", answers::detached(), std::nullopt,
                   answers_error(VaultError::invalid_response())},
        UnlockCase{"Unlocked", answers::unlocked(), std::nullopt, "E:\\"},
        UnlockCase{"UnlockedWithoutLetter", answers::unlocked_without_letter(), std::nullopt,
                   answers_error(VaultError::invalid_response())},
        UnlockCase{"AnswersSuspended", answers::suspended(), std::nullopt,
                   answers_error(VaultError(Kind::Suspended))},
        UnlockCase{"AnswersDecrypted", answers::decrypted(), std::nullopt,
                   answers_error(VaultError(Kind::Unencrypted))}),
    [](const auto& info) { return std::string(info.param.name); });

// Three pre-checks and one unlock script give the ops at the end. The missing file adds nothing,
// as it is refused before any query.
TEST_F(Backend, UnlockPreCheck) {
    // A file that is no vault is refused before Windows is asked.
    EXPECT_EQ(backend().unlock(temp_.win("none.vhdx"), password),
              std::unexpected(VaultError(Kind::Missing)));
    EXPECT_TRUE(runner_->runs().empty());

    // The status query fails: its error, and no unlock script.
    runner_->then(fails(Kind::Timeout));
    EXPECT_EQ(backend().unlock(vault_, password), std::unexpected(VaultError(Kind::Timeout)));
    // Attached without protection: refused before the unlock script.
    runner_->then(answers::decrypted());
    EXPECT_EQ(backend().unlock(vault_, password), std::unexpected(VaultError(Kind::Unencrypted)));
    // Attached and suspended: the unlock script may restore protection.
    runner_->then(answers::suspended()).then(answers::unlocked());
    EXPECT_OK(backend().unlock(vault_, password));
    EXPECT_EQ(runner_->ops(), (std::vector{ScriptOp::Status, ScriptOp::Status, ScriptOp::Status,
                                           ScriptOp::Unlock}));
}

// A detached image gets its file read after the status query. The NTFS image stops there with
// Unencrypted, while the suspended image goes on to the unlock script: Status for each call, then
// Unlock.
TEST_F(Backend, UnlockOfADetachedImageChecksTheFile) {
    save_image("plain.vhdx", imagekit::VaultVolume::Ntfs);
    runner_->then(answers::detached());
    EXPECT_EQ(backend().unlock(temp_.win("plain.vhdx"), password),
              std::unexpected(VaultError(Kind::Unencrypted)));
    save_image("suspended.vhdx", imagekit::VaultVolume::Suspended);
    runner_->then(answers::detached()).then(answers::unlocked());
    EXPECT_OK(backend().unlock(temp_.win("suspended.vhdx"), password));
    EXPECT_EQ(runner_->ops(), (std::vector{ScriptOp::Status, ScriptOp::Status, ScriptOp::Unlock}));
}

// Steps whose callback runs while the script is running prove that the backend holds the image
// open during the unlock and lock scripts. Afterwards the handle count is back where it began and
// the file can be moved again.
TEST_F(Backend, UnlockAndLockHoldTheFileAndCloseIt) {
    const std::size_t before = testing::open_handle_count();
    runner_->then(answers::detached())
        .then(testing::Step{answers::unlocked(), 0ns, [&](const auto&) {
                                // While the script runs, the image cannot be renamed or deleted.
                                EXPECT_FALSE(move_file_ex(vault_, temp_.win("moved.vhdx"), 0));
                            }});
    EXPECT_OK(backend().unlock(vault_, password));
    // The lock's first query sees a locked disk. Its script answers still attached, and deleting
    // the image is refused during that run. The following poll reports it detached.
    runner_->then(answers::locked())
        .then(testing::Step{nlohmann::json{{"attached", true}}, 0ns,
                            [&](const auto&) { EXPECT_FALSE(delete_file(vault_)); }});
    runner_->then(answers::detached());
    EXPECT_OK(backend().lock(vault_));
    EXPECT_EQ(testing::open_handle_count(), before);
    EXPECT_OK(move_file_ex(vault_, temp_.win("moved.vhdx"), 0));
}

// ---- lock and its detach window ----------------------------------------------------------------

struct LockCase {
    const char* name;
    // Queued in order after the locked first query and the lock script's "still attached" answer.
    std::vector<testing::Step> steps; // after the first query and the lock script
    // The answer for each run after the steps are used up, so the run count is limited only by the
    // window.
    std::optional<testing::Step> fallback;
    VaultResult<void> expected;
    // When set, the exact number of polls. Otherwise the count is bounded by the steps and the
    // window.
    std::optional<std::size_t> polls; // none: as many as the window allows
    std::chrono::milliseconds window = 1s;
};

// A scripted answer that takes the given time to arrive and runs no callback.
testing::Step answer(VaultResult<nlohmann::json> result, std::chrono::nanoseconds takes = 0ns) {
    return testing::Step{std::move(result), takes, {}};
}

class DetachWindow : public Backend, public ::testing::WithParamInterface<LockCase> {};

// With limits {30s, 60s, window}, the first query and the lock script both run at 60 s, and each
// poll after them is a status query. A poll's limit is what remains of the window, so it is above
// zero, within the window, and smaller than the poll before it.
TEST_P(DetachWindow, PollsUntilDetachedOrTheWindowCloses) {
    const LockCase& c = GetParam();
    runner_->then(answers::locked()).then(nlohmann::json{{"attached", true}});
    for (const auto& step : c.steps) {
        runner_->then(step);
    }
    if (c.fallback) {
        runner_->set_fallback(*c.fallback);
    }
    const auto window = c.window;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(backend({30s, 60s, window}).lock(vault_), c.expected);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, window + 1s); // no poll runs past the deadline

    const auto runs = runner_->runs();
    if (c.polls) {
        ASSERT_EQ(runs.size(), 2 + *c.polls);
    } else {
        // Every step is used, plus at least one run of the fallback.
        ASSERT_GE(runs.size(), 2 + c.steps.size() + 1);
        ASSERT_LE(runs.size(), 2 + 6u); // one poll per 200 ms at most
    }
    EXPECT_EQ(runs[0].time_limit, 60s);
    EXPECT_EQ(runs[1].op, ScriptOp::Lock);
    EXPECT_EQ(runs[1].time_limit, 60s);
    EXPECT_FALSE(runs[1].password);
    for (std::size_t i = 2; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].op, ScriptOp::Status);
        // Never beyond the deadline; each later poll gets less.
        EXPECT_LE(runs[i].time_limit, window);
        EXPECT_GT(runs[i].time_limit, 0ns);
        if (i > 2) {
            EXPECT_LT(runs[i].time_limit, runs[i - 1].time_limit);
        }
    }
}

// A poll that finds the disk still attached and locked.
const auto attached_step = answer(answers::locked());

// A detached poll ends the wait with success. A timeout ends it at once. An attached poll clears
// any earlier error, so a window that closes on "attached" gives DetachUnverified. A window that
// closes on an error gives the last error seen, here "b" rather than "a".
INSTANTIATE_TEST_SUITE_P(
    Sequences, DetachWindow,
    ::testing::Values(
        LockCase{"DetachedAtTheFirstPoll", {answer(answers::detached())}, std::nullopt, {}, 1},
        LockCase{"AttachedThenDetached",
                 {attached_step, attached_step, answer(answers::detached())},
                 std::nullopt,
                 {},
                 3},
        LockCase{"ErrorClearedByAnAttachedPoll",
                 {answer(std::unexpected(failed("a"))), attached_step},
                 attached_step,
                 std::unexpected(VaultError(Kind::DetachUnverified)),
                 std::nullopt},
        LockCase{"LastErrorRemembered",
                 {answer(std::unexpected(failed("a"))), attached_step},
                 answer(std::unexpected(failed("b"))),
                 std::unexpected(failed("b")),
                 std::nullopt},
        LockCase{"TimeoutEndsTheWaitAtOnce",
                 {answer(std::unexpected(failed("a"))),
                  answer(std::unexpected(VaultError(Kind::Timeout)))},
                 std::nullopt,
                 std::unexpected(VaultError(Kind::Timeout)),
                 2},
        LockCase{"WindowRunsOutBetweenPolls",
                 {},
                 attached_step,
                 std::unexpected(VaultError(Kind::DetachUnverified)),
                 std::nullopt},
        // Polls of 1 s in a 3 s window: the third starts with 600 ms left and runs out of
        // time. The wide margins keep the count exact on a loaded machine.
        LockCase{"LastPollRunsOutOfTime",
                 {},
                 answer(answers::locked(), 1000ms),
                 std::unexpected(VaultError(Kind::Timeout)),
                 3,
                 3s}),
    [](const auto& info) { return std::string(info.param.name); });

// When the image is already detached, the lock's first query ends it. There is no lock script and
// no polling.
TEST_F(Backend, LockOfADetachedImageRunsNoLockScript) {
    runner_->then(answers::detached());
    EXPECT_OK(backend().lock(vault_));
    EXPECT_EQ(runner_->ops(), std::vector{ScriptOp::Status});
}

// A failing lock script is returned as it is, with no polls. A failing first query is returned
// before any lock script, which is why the ops are Status, Lock, Status.
TEST_F(Backend, LockScriptFailureIsAnsweredWithoutPolling) {
    runner_->then(answers::unlocked()).then(fails(Kind::Busy));
    EXPECT_EQ(backend().lock(vault_), std::unexpected(VaultError(Kind::Busy)));
    runner_->then(fails(Kind::Timeout));
    EXPECT_EQ(backend().lock(vault_), std::unexpected(VaultError(Kind::Timeout)));
    EXPECT_EQ(runner_->ops(), (std::vector{ScriptOp::Status, ScriptOp::Lock, ScriptOp::Status}));
}

// A file that cannot be opened or validated may still be attached: Windows is asked, and when
// it reports the image detached, the lock has nothing to do and the window may close.
TEST_F(Backend, LockOfAFileThatCannotBeOpened) {
    temp_.write("junk.vhdx", "not an image");
    // Each row gives the single status answer and the lock's expected outcome for the same
    // unreadable file.
    struct Row {
        WinPath path;
        VaultResult<nlohmann::json> status;
        VaultResult<void> expected;
    };
    const Row rows[] = {
        {temp_.win("junk.vhdx"), answers::detached(), {}},
        {temp_.win("junk.vhdx"), answers::locked(), std::unexpected(junk_reason)},
    };
    std::size_t asked = 0;
    for (const Row& row : rows) {
        runner_->then(row.status);
        // Runs build up across the rows, so after the n-th row exactly n status queries have been
        // made.
        EXPECT_EQ(backend().lock(row.path), row.expected) << row.path.text();
        EXPECT_EQ(runner_->runs().size(), ++asked) << row.path.text();
    }
    for (const auto& run : runner_->runs()) {
        EXPECT_EQ(run.op, ScriptOp::Status);
        EXPECT_EQ(run.time_limit, 30s);
    }
}

// A path whose file, folder, drive, network path or share is not found is still asked about, as
// Windows knows an attached image by the path it was attached from: such an image is locked and
// detached. A query that fails because the location is not found means nothing is attached from
// it; the lock script's own last query fails that way once its detach is done.
TEST_F(Backend, LockOfAMissingFileAsksWindows) {
    const VaultError not_found = failed("The system cannot find the file specified.");
    const VaultError no_network_path = failed("The network path was not found.");
    const WinPath offline(u"\\\\pellary-no-such-server\\share\\v.vhdx");
    // answers are queued in order, runs lists the ops expected from them, and expected is what the
    // lock returns.
    struct Row {
        WinPath path;
        std::vector<VaultResult<nlohmann::json>> answers;
        std::vector<ScriptOp> runs;
        VaultResult<void> expected;
    };
    const Row rows[] = {
        {temp_.win("gone.vhdx"), {std::unexpected(not_found)}, {ScriptOp::Status}, {}},
        {temp_.win("gone/v.vhdx"), {std::unexpected(not_found)}, {ScriptOp::Status}, {}},
        {WinPath(u"Q:\\v.vhdx"), {std::unexpected(not_found)}, {ScriptOp::Status}, {}},
        {WinPath(u"\\\\?\\Q:\\v.vhdx"), {std::unexpected(not_found)}, {ScriptOp::Status}, {}},
        {offline, {std::unexpected(no_network_path)}, {ScriptOp::Status}, {}},
        {WinPath(u"\\\\?\\UNC\\pellary-no-such-server\\share\\v.vhdx"),
         {std::unexpected(no_network_path)},
         {ScriptOp::Status},
         {}},
        {offline,
         {answers::unlocked(), std::unexpected(VaultError(Kind::Busy))},
         {ScriptOp::Status, ScriptOp::Lock},
         std::unexpected(VaultError(Kind::Busy))},
        {temp_.win("gone.vhdx"),
         {answers::unlocked(), std::unexpected(not_found), std::unexpected(not_found)},
         {ScriptOp::Status, ScriptOp::Lock, ScriptOp::Status},
         {}},
        {temp_.win("gone.vhdx"),
         {answers::unlocked(), answers::detached(), answers::detached()},
         {ScriptOp::Status, ScriptOp::Lock, ScriptOp::Status},
         {}},
        {temp_.win("gone.vhdx"),
         {answers::unlocked(), std::unexpected(VaultError(Kind::Busy))},
         {ScriptOp::Status, ScriptOp::Lock},
         std::unexpected(VaultError(Kind::Busy))},
        {temp_.win("gone.vhdx"),
         {std::unexpected(VaultError(Kind::Timeout))},
         {ScriptOp::Status},
         std::unexpected(VaultError(Kind::Timeout))},
    };
    for (const Row& row : rows) {
        runner_ = std::make_shared<ScriptedRunner>();
        for (const auto& answer : row.answers) {
            runner_->then(answer);
        }
        EXPECT_EQ(backend().lock(row.path), row.expected) << row.path.text();
        std::vector<ScriptOp> ops;
        for (const auto& run : runner_->runs()) {
            ops.push_back(run.op);
            EXPECT_EQ(run.request, (nlohmann::json{{"path", row.path.text()}}));
        }
        EXPECT_EQ(ops, row.runs) << row.path.text();
    }
}

// The refresh's query follows the same rule: a location not found, local or on the network,
// counts as detached.
TEST_F(Backend, StatusOfAMissingFileThatWindowsCannotFindIsDetached) {
    // Five answers for five status calls in order: not found gives detached, unlocked gives the
    // disk, a timeout stays an error, a network path not found gives detached, and not found for
    // the existing vault_ stays an error.
    const VaultError not_found = failed("The system cannot find the file specified.");
    runner_->then(std::unexpected(not_found))
        .then(answers::unlocked())
        .then(std::unexpected(VaultError(Kind::Timeout)))
        .then(std::unexpected(failed("The network path was not found.")))
        .then(std::unexpected(not_found));
    auto b = backend();
    const WinPath gone = temp_.win("gone.vhdx");
    EXPECT_EQ(b.status(gone), DiskStatus(DetachedDisk{}));
    EXPECT_EQ(b.status(gone), DiskStatus(AttachedDisk{gone, "E:\\", 3, true, false}));
    EXPECT_EQ(b.status(gone), VaultResult<DiskStatus>(std::unexpected(VaultError(Kind::Timeout))));
    EXPECT_EQ(b.status(WinPath(u"\\\\pellary-no-such-server\\share\\v.vhdx")),
              DiskStatus(DetachedDisk{}));
    // A file that is there failed for another reason.
    EXPECT_EQ(b.status(vault_), VaultResult<DiskStatus>(std::unexpected(not_found)));
}

// A path from which Windows attaches no image (not a full path; holding U+0000, before which it
// names the vault) is never handed to it: nothing is attached, the file is missing, the lock has
// nothing to do.
TEST_F(Backend, APathWindowsCannotAttachFromIsNeverHandedToWindows) {
    // full.substr(0, 2) is the drive and colon, which makes a drive-relative path; full.substr(2)
    // drops them. The other paths are relative, end after a U+0000, or are empty.
    const std::u16string full = vault_.units();
    auto b = backend();
    for (const WinPath& path :
         {WinPath(u"v.vhdx"), WinPath(full.substr(0, 2) + u"v.vhdx"), WinPath(full.substr(2)),
          WinPath(full + std::u16string(1, u'\0') + u".vhdx"), WinPath()}) {
        // Labels each failure with the path being tried.
        SCOPED_TRACE(path.text());
        EXPECT_EQ(b.status(path), DiskStatus(DetachedDisk{}));
        EXPECT_EQ(b.check(path), VaultResult<void>(std::unexpected(VaultError(Kind::Missing))));
        EXPECT_EQ(b.unlock(path, password),
                  VaultResult<UnlockResult>(std::unexpected(VaultError(Kind::Missing))));
        // Nothing can be attached from such a path, so the lock succeeds without asking Windows.
        EXPECT_OK(b.lock(path));
    }
    EXPECT_TRUE(runner_->runs().empty());
}

// A pipe (a FIFO on linux) at the vault's path is refused with the text of a file that is no
// vault file, and Windows is never handed its path; the lock has nothing to do.
TEST_F(Backend, APipeIsNeitherReadNorHandedToWindows) {
    // The pipe is made inside the test's temporary folder.
    testing::PipeAtPath pipe(temp_);
    // The refusal text here differs from junk_reason. The pipe gets the text meant for a path that
    // is no vault file, while a file that is not an image gets junk_reason.
    const VaultError refused = VaultError::not_a_vault("Pellary vaults are .vhdx files.");
    auto b = backend();
    EXPECT_EQ(pipe.bounded([&] { return b.status(pipe.path()); }),
              VaultResult<DiskStatus>(std::unexpected(refused)));
    EXPECT_EQ(pipe.bounded([&] { return b.check(pipe.path()); }),
              VaultResult<void>(std::unexpected(refused)));
    EXPECT_EQ(pipe.bounded([&] { return b.unlock(pipe.path(), password); }),
              VaultResult<UnlockResult>(std::unexpected(refused)));
    // Only the lock succeeds, and none of the four calls ran a script.
    EXPECT_OK(pipe.bounded([&] { return b.lock(pipe.path()); }));
    EXPECT_TRUE(runner_->runs().empty());
}

} // namespace
} // namespace pellary
