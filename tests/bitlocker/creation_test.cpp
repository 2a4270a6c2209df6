// Making a vault against a scripted runner: the refusals in order with nothing made before the
// failing step, the staging file's name, the format request, and the clean-up after each
// failing step leaving no staging file behind.
#include "bitlocker/bitlocker_backend.h"
#include "bitlocker/scripted_runner.h"
#include "bitlocker/staging_name.h"
#include "imagekit.h"
#include "platform/session_info.h"
#include "platform/text.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>

#ifndef _WIN32
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"

#include <cerrno>
#include <fcntl.h>
#endif

namespace pellary {
namespace {

using namespace std::chrono_literals;
using Kind = VaultError::Kind;
using testing::ScriptedRunner;
using testing::ScriptRun;
using testing::Step;
namespace answers = testing::answers;
namespace fs = std::filesystem;

constexpr std::string_view password = "correct horse battery";

fs::path host_of(const WinPath& path) {
#ifdef _WIN32
    return fs::path(std::wstring(path.units().begin(), path.units().end()));
#else
    auto host = posix::host_path_of(path);
    EXPECT_TRUE(host.has_value());
    return host.value_or("");
#endif
}

// The staging path a format run was given.
WinPath staging_of(const ScriptRun& run) {
    return WinPath::from_utf8(run.request.at("path").get<std::string>());
}

// Everything below a folder, as relative names.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return names;
}

class Create : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(temp_.host("work")); }

    VaultResult<void> create(const WinPath& path, std::string_view with = password) {
        return BitLockerBackend(runner_, {30s, 60s, 300ms}).create(path, with);
    }
    WinPath target(std::string_view relative = "work/vault.vhdx") const {
        return temp_.win(relative);
    }
    std::set<std::string> work() const { return listing(temp_.host("work")); }

    // Leaves what the format script would: the staging image as a finished vault.
    static void format_as(imagekit::VaultVolume volume, const ScriptRun& run) {
        imagekit::VaultImageOptions options;
        options.vhdx.virtual_size = 256 * imagekit::MiB;
        options.volume = volume;
        const auto host = host_of(staging_of(run));
        ASSERT_TRUE(imagekit::make_vault_image(options).file.save(host));
    }

    // What the clean-up asks: the lock script, then the poll that sees the image detached.
    void cleans_up() { runner_->then(answers::detached()).then(answers::detached()); }

public:
    static Step formats_as(imagekit::VaultVolume volume) {
        return Step{nlohmann::json{{"attached", false}}, 0ns,
                    [volume](const ScriptRun& run) { format_as(volume, run); }};
    }

protected:
    testing::TempFolder temp_;
    std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

// ---- refusals, in order, before anything is made
// -------------------------------------------------

TEST_F(Create, RefusalsComeInOrderAndTouchNothing) {
    temp_.write("work/taken.vhdx", "mine");
    fs::create_directories(temp_.host("work/folder.vhdx"));
    const auto before = work();
    struct Row {
        const char* name;
        WinPath path;
        std::string password;
        VaultError expected;
    };
    const VaultError too_short(Kind::PasswordTooShort);
    const VaultError choose = VaultError::failed("Choose a .vhdx file for the new Pellary.");
    const Row rows[] = {
        // The password is looked at before the path.
        {"eleven characters", WinPath(u"relative.vhd"), "elevenchars", too_short},
        {"six characters outside the BMP", target(),
         "\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94"
         "\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F"
         "\x94\x92",
         too_short},
        {"twelve characters, some of several bytes", WinPath(u"relative.vhdx"), "pässwörd-ünï",
         choose},
        {"relative path", WinPath(u"vault.vhdx"), std::string(password), choose},
        {"drive-relative path", WinPath(u"C:vault.vhdx"), std::string(password), choose},
        {"other extension", target("work/new/vault.vhd"), std::string(password), choose},
        {"something there", target("work/taken.vhdx"), std::string(password),
         VaultError(Kind::AlreadyExists)},
        {"a folder there", target("work/folder.vhdx"), std::string(password),
         VaultError(Kind::AlreadyExists)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(create(row.path, row.password), std::unexpected(row.expected)) << row.name;
    }
    EXPECT_TRUE(runner_->runs().empty());
    EXPECT_EQ(work(), before);
    EXPECT_EQ(temp_.read("work/taken.vhdx"), "mine");
}

TEST_F(Create, FolderThatCannotBeMadeAnswersItsError) {
    temp_.write("work/blocker", "x");
    const auto result = create(target("work/blocker/new/vault.vhdx"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Failed);
    EXPECT_TRUE(result.error().text().ends_with(")")) << result.error().text();
    EXPECT_NE(result.error().text().find("(os error "), std::string::npos);
    EXPECT_TRUE(runner_->runs().empty());
}

// Creation past its refusals: the image is made.
// Under Wine the virtual-disk call reaches the prefix's stand-in virtdisk.dll.
class Staged : public Create {};

// ---- success -----------------------------------------------------------------------------------

TEST_F(Staged, StagesBesideTheTargetThenMovesItThere) {
    std::string staged_name;
    runner_->then(Step{nlohmann::json{{"attached", false}}, 0ns, [&](const ScriptRun& run) {
                           // The format script receives an empty dynamic VHDX under the staging
                           // name.
                           const auto staging = staging_of(run);
                           staged_name = *file_stem_text(staging) + ".vhdx";
                           EXPECT_TRUE(temp_.exists("work/new/" + staged_name));
                           format_as(imagekit::VaultVolume::Protected, run);
                       }});
    ASSERT_OK(create(target("work/new/Safe.VHDX")));

    EXPECT_TRUE(std::regex_match(staged_name, std::regex(R"(\.Safe\.creating-[0-9a-f]{16}\.vhdx)")))
        << staged_name;
    EXPECT_EQ(work(), (std::set<std::string>{"new", "new/Safe.VHDX"}));

    const auto runs = runner_->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].op, ScriptOp::Format);
    EXPECT_EQ(runs[0].password, std::string(password));
    EXPECT_EQ(runs[0].time_limit, 600s);
    EXPECT_EQ(runs[0].request["path"], temp_.win("work/new/" + staged_name).text());
    const auto user = query_session_info(SessionInfo::UserName);
    const auto domain = query_session_info(SessionInfo::DomainName);
    const nlohmann::json owner = !user    ? nlohmann::json(nullptr)
                                 : domain ? nlohmann::json(*domain + "\\" + *user)
                                          : nlohmann::json(*user);
    EXPECT_EQ(runs[0].request,
              (nlohmann::json{{"owner", owner}, {"path", runs[0].request["path"]}}));
}

// ---- failures after the image is made: the clean-up
// -----------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<Step> steps; // the format run, then the clean-up's lock script and polls
    VaultError expected;
    std::vector<ScriptOp> runs;
};

class CreateFailure : public Staged, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateFailure, CleansUpTheStagingFile) {
    const FailureCase& c = GetParam();
    for (const Step& step : c.steps) {
        runner_->then(step);
    }
    EXPECT_EQ(create(target()), std::unexpected(c.expected));
    EXPECT_EQ(runner_->ops(), c.runs);
    // The clean-up asks about the staging file, never about the target.
    const auto runs = runner_->runs();
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].request, (nlohmann::json{{"path", runs[0].request["path"]}}));
    }
    EXPECT_TRUE(work().empty()) << ::testing::PrintToString(work());
}

Step status(nlohmann::json answer) {
    return Step{std::move(answer), 0ns, {}};
}

// The clean-up runs the lock script without asking first: a status query refuses a disk that a
// format ended early left attached without a partition, and would leave it attached.
INSTANTIATE_TEST_SUITE_P(
    Steps, CreateFailure,
    ::testing::Values(
        FailureCase{"FormatFails",
                    {Step{std::unexpected(VaultError::failed("Format-Volume failed.")), 0ns, {}},
                     status(answers::detached()), status(answers::detached())},
                    VaultError::failed("Format-Volume failed."),
                    {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status}},
        FailureCase{"FormatTimesOutAttached",
                    {Step{std::unexpected(VaultError(Kind::Timeout)), 0ns, {}},
                     status(nlohmann::json{{"attached", true}}), status(answers::locked()),
                     status(answers::detached())},
                    VaultError(Kind::Timeout),
                    {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status, ScriptOp::Status}},
        FailureCase{"FormatEndsBeforeThePartition",
                    {Step{std::unexpected(VaultError::invalid_response()), 0ns, {}},
                     status(answers::detached()),
                     Step{std::unexpected(VaultError::invalid_response(
                              "This Pellary disk has 0 data partitions instead of one.")),
                          0ns,
                          {}},
                     status(answers::detached())},
                    VaultError::invalid_response(),
                    {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status, ScriptOp::Status}},
        FailureCase{
            "ImageNotFormatted",
            {status(answers::detached()), status(answers::detached()), status(answers::detached())},
            VaultError::not_a_vault("It has no GPT partition table."),
            {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status}},
        FailureCase{"VolumeUnencrypted",
                    {Create::formats_as(imagekit::VaultVolume::Ntfs), status(answers::detached()),
                     status(answers::detached())},
                    VaultError(Kind::Unencrypted),
                    {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status}},
        FailureCase{"VolumeSuspended",
                    {Create::formats_as(imagekit::VaultVolume::Suspended),
                     status(answers::detached()), status(answers::detached())},
                    VaultError(Kind::Unencrypted),
                    {ScriptOp::Format, ScriptOp::Lock, ScriptOp::Status}},
        FailureCase{"CleanUpLockFails",
                    {Step{std::unexpected(VaultError::failed("broke")), 0ns, {}},
                     Step{std::unexpected(VaultError::failed("and again")), 0ns, {}}},
                    VaultError::failed("broke"),
                    {ScriptOp::Format, ScriptOp::Lock}}),
    [](const auto& info) { return std::string(info.param.name); });

// The target's folder is resolved once, before anything is made, and everything happens in the
// real folder: a target written with "/" or "..", or reached through a linked folder, is made
// there, and a failure there leaves no staging file behind.
TEST_F(Staged, WorksInTheRealFolderOfTheTarget) {
    fs::create_directories(temp_.host("real"));
    const bool linked = !testing::running_under_wine(); // Wine cannot make symbolic links
    if (linked) {
        fs::create_directory_symlink(temp_.host("real"), temp_.host("work/link"));
    }
    struct Row {
        const char* name;
        WinPath target;
        std::string folder; // the real folder, relative to the temporary folder
    };
    const std::u16string work = temp_.win("work").units();
    std::vector<Row> rows = {
        {"slashes", WinPath(work + u"/new/vault.vhdx"), "work/new"},
        {"dot dot", WinPath(work + u"\\gone\\..\\up\\vault.vhdx"), "work/up"},
    };
    if (linked) {
        rows.push_back({"linked folder", WinPath(work + u"\\link\\new\\vault.vhdx"), "real/new"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WinPath real_folder = temp_.win(row.folder);
        runner_->then(Step{nlohmann::json{{"attached", false}}, 0ns, [&](const ScriptRun& run) {
                               EXPECT_EQ(staging_of(run).parent().value_or(WinPath()).text(),
                                         real_folder.text());
                               format_as(imagekit::VaultVolume::Protected, run);
                           }});
        ASSERT_OK(create(row.target));
        EXPECT_EQ(listing(temp_.host(row.folder)), std::set<std::string>{"vault.vhdx"});
        fs::remove(temp_.host(row.folder + "/vault.vhdx"));

        runner_->then(
            Step{std::unexpected(VaultError::failed("Format-Volume failed.")), 0ns,
                 [&](const ScriptRun& run) { format_as(imagekit::VaultVolume::Ntfs, run); }});
        cleans_up();
        EXPECT_EQ(create(row.target), std::unexpected(VaultError::failed("Format-Volume failed.")));
        EXPECT_TRUE(listing(temp_.host(row.folder)).empty())
            << ::testing::PrintToString(listing(temp_.host(row.folder)));
    }
}

// A vault name as long as its folder allows (on windows the whole path at MAX_PATH less its NUL,
// on linux the longest name): the staging name is cut to fit too, its token kept.
TEST_F(Staged, LongestNameOfAVault) {
#ifdef _WIN32
    const std::size_t length = 259 - temp_.win("work/x").units().size() + 1;
#else
    const std::size_t length = 255;
#endif
    const std::string name = std::string(length - 5, 'v') + ".vhdx";
    std::string staged;
    runner_->then(Step{nlohmann::json{{"attached", false}}, 0ns, [&](const ScriptRun& run) {
                           staged = to_utf8_lossy(*staging_of(run).file_name());
                           format_as(imagekit::VaultVolume::Protected, run);
                       }});
    ASSERT_OK(create(target("work/" + name)));
    EXPECT_EQ(work(), std::set<std::string>{name});
    EXPECT_LE(staged.size(), name.size());
    EXPECT_TRUE(std::regex_match(staged, std::regex(R"(\.v+\.creating-[0-9a-f]{16}\.vhdx)")))
        << staged;
}

TEST_F(Staged, FileMadeAtTheTargetMeanwhileIsKept) {
    runner_->then(Step{nlohmann::json{{"attached", false}}, 0ns, [&](const ScriptRun& run) {
                           format_as(imagekit::VaultVolume::Protected, run);
                           temp_.write("work/vault.vhdx", "made meanwhile");
                       }});
    cleans_up();
    EXPECT_EQ(create(target()), std::unexpected(VaultError(Kind::AlreadyExists)));
    EXPECT_EQ(work(), std::set<std::string>{"vault.vhdx"});
    EXPECT_EQ(temp_.read("work/vault.vhdx"), "made meanwhile");
}

#ifndef _WIN32

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A link left at the target after the existence check (here one that leads nowhere, so the
// check finds nothing) is not replaced by the move.
TEST_F(Staged, MoveNeverReplacesWhatStandsAtTheTarget) {
    fs::create_symlink(temp_.host("nowhere"), temp_.host("work/vault.vhdx"));
    runner_->then(formats_as(imagekit::VaultVolume::Protected));
    cleans_up();
    EXPECT_EQ(create(target()), std::unexpected(VaultError(Kind::AlreadyExists)));
    EXPECT_TRUE(fs::is_symlink(temp_.host("work/vault.vhdx")));
    EXPECT_EQ(work(), std::set<std::string>{"vault.vhdx"});
}

// A link planted under the staging name is neither followed by the move nor by the delete.
TEST_F(Staged, LinkPlantedAtTheStagingNameIsNotFollowed) {
    imagekit::VaultImageOptions options;
    options.vhdx.virtual_size = 256 * imagekit::MiB;
    ASSERT_TRUE(imagekit::make_vault_image(options).file.save(temp_.host("victim.vhdx")));
    const std::string victim = file_bytes(temp_.host("victim.vhdx"));
    fs::path staging;
    runner_->then(Step{nlohmann::json{{"attached", false}}, 0ns, [&](const ScriptRun& run) {
                           staging = host_of(staging_of(run));
                           fs::remove(staging);
                           fs::create_symlink(temp_.host("victim.vhdx"), staging);
                       }});
    cleans_up();
    const auto result = create(target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Failed);
    EXPECT_NE(result.error().text().find("is a symbolic link or junction"), std::string::npos)
        << result.error().text();
    EXPECT_FALSE(temp_.exists("work/vault.vhdx"));
    EXPECT_TRUE(fs::is_symlink(staging));
    EXPECT_EQ(file_bytes(temp_.host("victim.vhdx")), victim);
}

// The image cannot be made: the clean-up still asks Windows to detach the staging path (which
// fails, as nothing is there, and a query that fails alike shows nothing attached) and leaves
// nothing.
TEST_F(Staged, ImageThatCannotBeMade) {
    using posix::HostCallOverride;
    using posix::HostCalls;
    HostCallOverride<decltype(HostCalls::open)> refuse(
        &HostCalls::open, [](const char* path, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 &&
                std::string_view(path).find(".creating-") != std::string_view::npos) {
                errno = EACCES;
                return -1;
            }
            return ::open(path, flags, mode);
        });
    const VaultError not_found = VaultError::failed("The system cannot find the file specified.");
    runner_->then(std::unexpected(not_found)).then(std::unexpected(not_found));
    EXPECT_EQ(
        create(target()),
        std::unexpected(VaultError::failed(
            "Windows could not create the Pellary disk image: Access is denied. (os error 5)")));
    EXPECT_EQ(runner_->ops(), (std::vector{ScriptOp::Lock, ScriptOp::Status}));
    EXPECT_TRUE(work().empty());
}

#endif

// ---- the staging name
// ----------------------------------------------------------------------------

TEST(StagingName, Form) {
    EXPECT_EQ(staging_path_of(WinPath(u"C:\\v\\Safe.VHDX"), "0123456789abcdef"),
              WinPath(u"C:\\v\\.Safe.creating-0123456789abcdef.vhdx"));
    EXPECT_EQ(staging_path_of(WinPath(u"\\\\srv\\share\\a.b.vhdx"), "00000000000000ff"),
              WinPath(u"\\\\srv\\share\\.a.b.creating-00000000000000ff.vhdx"));
    // An unpaired surrogate in the stem reads as U+FFFD.
    EXPECT_EQ(staging_path_of(WinPath(std::u16string(u"C:\\x\\a") + char16_t(0xD800) + u".vhdx"),
                              "0000000000000000"),
              WinPath(u"C:\\x\\.a\uFFFD.creating-0000000000000000.vhdx"));
    EXPECT_EQ(file_stem_text(WinPath(u"C:\\")), std::nullopt);
}

// A long stem loses characters from its end until the name is no longer than a name may be
// (255 UTF-16 units, and 255 bytes of UTF-8 on the linux host) and the path no longer than
// MAX_PATH allows (259 units), or than the target's own where those are longer. The token stays.
TEST(StagingName, LongStemsAreCutAndTheTokenKept) {
    const std::string token = "0123456789abcdef";
    const std::string tail = ".creating-" + token + ".vhdx";
    const auto staged = [&](const std::u16string& stem, const std::u16string& folder = u"C:\\") {
        return staging_path_of(WinPath(folder + stem + u".vhdx"), token)->text();
    };
    const auto in_root = [](const std::string& name) { return "C:\\" + name; };
    // ASCII: one byte and one unit each; the stem keeps 223 of its 250 letters.
    EXPECT_EQ(staged(std::u16string(250, u'a')), in_root("." + std::string(223, 'a') + tail));
    EXPECT_EQ(staged(std::u16string(223, u'a')), in_root("." + std::string(223, 'a') + tail));
    EXPECT_EQ(staged(u"Safe"), in_root(".Safe" + tail));
    // Two bytes and one unit each: cut by bytes, never inside a character.
    EXPECT_EQ(staged(std::u16string(120, u'\u00e9')),
              in_root("." + to_utf8_lossy(std::u16string(111, u'\u00e9')) + tail));
    // Outside the BMP: four bytes and two units each.
    std::u16string locks;
    for (int i = 0; i < 60; ++i) {
        locks += u"\U0001F512";
    }
    EXPECT_EQ(staged(locks), in_root("." + to_utf8_lossy(locks.substr(0, 2 * 55)) + tail));
    // Three bytes and one unit each, 250 units in the target's name (740 bytes): cut by units.
    const std::u16string wide(245, u'\u4e00');
    EXPECT_EQ(staged(wide), in_root("." + to_utf8_lossy(wide.substr(0, 223)) + tail));
    // In a deep folder the path decides: 204 units of folder leave 55 for the name.
    const std::u16string deep = u"C:\\" + std::u16string(200, u'd') + u"\\";
    const std::string staged_deep = staged(std::u16string(40, u'a'), deep);
    EXPECT_EQ(staged_deep, to_utf8_lossy(deep) + "." + std::string(23, 'a') + tail);
    EXPECT_EQ(staged_deep.size(), 259u);
    // A target too long to be made: the staging file is as long as it, so it fails at once.
    EXPECT_EQ(staged(std::u16string(300, u'a')), in_root("." + std::string(273, 'a') + tail));
}

TEST(StagingName, TokensAreSixteenHexDigitsAndNeverRepeat) {
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = unique_token();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{16}"))) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 1000u);
}

TEST(StagingName, TokenIsTheHashOfTimeAndProcess) {
    // The same inputs give the same token; the key, the time and the process id each count.
    const std::string base = token_of(1, 2, 1'700'000'000'000'000'000, 4242);
    EXPECT_EQ(token_of(1, 2, 1'700'000'000'000'000'000, 4242), base);
    EXPECT_NE(token_of(2, 2, 1'700'000'000'000'000'000, 4242), base);
    EXPECT_NE(token_of(1, 2, 1'700'000'000'000'000'100, 4242), base);
    EXPECT_NE(token_of(1, 2, 1'700'000'000'000'000'000, 4243), base);
}

} // namespace
} // namespace pellary
