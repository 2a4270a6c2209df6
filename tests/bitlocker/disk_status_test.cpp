/*
 * Checks how a status answer in JSON becomes a DiskStatus, how an attached status becomes an
 * unlock result, and how query_status asks a ScriptRunner for that answer. A table of JSON texts
 * runs through parse_disk_status, each row with the DiskStatus it must give or with none, meaning
 * it must fail with an invalid response. FixedRunner stands in for the script runner: it returns
 * one fixed answer and records the last call, so the tests can check both the request query_status
 * sends and what it makes of the reply.
 */
#include "bitlocker/disk_status.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

// The one vault path every expected disk carries and every request names, so equality checks
// compare only the parsed fields.
const WinPath vault(u"C:\\Vaults\\v.vhdx");

// Builds the expected attached disk for the shared vault; the mount point is the letter plus a
// backslash, or none.
AttachedDisk attached(std::optional<std::string> mount_point, std::uint32_t disk, bool is_protected,
                      bool is_suspended) {
    return AttachedDisk{vault, std::move(mount_point), disk, is_protected, is_suspended};
}

struct StatusCase {
    const char* name;
    const char* json;
    // A row whose expected value is empty must fail; the test compares that failure to
    // VaultError::invalid_response().
    std::optional<DiskStatus> expected; // none: InvalidResponse with an empty text
};

// The rows expect a mount point only when lockStatus is exactly "Unlocked". A volumeStatus of
// exactly "FullyDecrypted" gives neither flag. Otherwise a disk is protected when protectionStatus
// is exactly "On" or lockStatus is exactly "Locked", and suspended if neither holds. For example,
// "unlocked", "on" and "fullydecrypted" match none of these, so that row expects no mount point
// and a suspended disk. The disk number must be a plain integer from 0 to 4294967295: "-0", "1.0"
// and "1e0" are refused. The drive letter may be missing or null, but if present it must be a
// letter followed by a colon.
const StatusCase status_cases[] = {
    {"detached alone", R"({"attached":false})", DetachedDisk{}},
    {"detached ignores the other keys", R"({"attached":false,"disk":-1,"lockStatus":3})",
     DetachedDisk{}},
    {"unlocked with letter",
     R"({"attached":true,"disk":3,"driveLetter":"E:","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted","autoUnlock":false})",
     attached("E:\\", 3, true, false)},
    {"lower-case letter keeps its case",
     R"({"attached":true,"disk":3,"driveLetter":"e:","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     attached("e:\\", 3, true, false)},
    {"locked with letter has no mount point",
     R"({"attached":true,"disk":0,"driveLetter":"E:","lockStatus":"Locked",)"
     R"("protectionStatus":"Off","volumeStatus":"FullyEncrypted"})",
     attached(std::nullopt, 0, true, false)},
    {"letter null",
     R"({"attached":true,"disk":1,"driveLetter":null,"lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     attached(std::nullopt, 1, true, false)},
    {"letter missing",
     R"({"attached":true,"disk":1,"lockStatus":"Unlocked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     attached(std::nullopt, 1, true, false)},
    {"largest disk number",
     R"({"attached":true,"disk":4294967295,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     attached(std::nullopt, 4294967295u, true, false)},
    {"locked and decrypted is neither",
     R"({"attached":true,"disk":1,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyDecrypted"})",
     attached(std::nullopt, 1, false, false)},
    {"unlocked and decrypted is neither",
     R"({"attached":true,"disk":1,"driveLetter":"F:","lockStatus":"Unlocked",)"
     R"("protectionStatus":"Off","volumeStatus":"FullyDecrypted"})",
     attached("F:\\", 1, false, false)},
    {"unlocked without protection is suspended",
     R"({"attached":true,"disk":1,"driveLetter":"F:","lockStatus":"Unlocked",)"
     R"("protectionStatus":"Off","volumeStatus":"EncryptionInProgress"})",
     attached("F:\\", 1, false, true)},
    {"statuses compare with case",
     R"({"attached":true,"disk":1,"driveLetter":"F:","lockStatus":"unlocked",)"
     R"("protectionStatus":"on","volumeStatus":"fullydecrypted"})",
     attached(std::nullopt, 1, false, true)},
    {"not an object", "[true]", std::nullopt},
    {"attached missing", R"({"disk":1})", std::nullopt},
    {"attached as a string", R"({"attached":"false"})", std::nullopt},
    {"disk above 32 bits",
     R"({"attached":true,"disk":4294967296,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk negative",
     R"({"attached":true,"disk":-1,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk minus zero",
     R"({"attached":true,"disk":-0,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk with a fraction",
     R"({"attached":true,"disk":1.0,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk with an exponent",
     R"({"attached":true,"disk":1e0,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk as a string",
     R"({"attached":true,"disk":"1","lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"disk missing",
     R"({"attached":true,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"lockStatus missing",
     R"({"attached":true,"disk":1,"protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"protectionStatus not a string",
     R"({"attached":true,"disk":1,"lockStatus":"Locked","protectionStatus":1,)"
     R"("volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"volumeStatus null",
     R"({"attached":true,"disk":1,"lockStatus":"Locked","protectionStatus":"On",)"
     R"("volumeStatus":null})",
     std::nullopt},
    {"letter with backslash",
     R"({"attached":true,"disk":1,"driveLetter":"E:\\","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"letter empty",
     R"({"attached":true,"disk":1,"driveLetter":"","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"digit before the colon",
     R"({"attached":true,"disk":1,"driveLetter":"1:","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"letter without colon",
     R"({"attached":true,"disk":1,"driveLetter":"E","lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
    {"letter not a string",
     R"({"attached":true,"disk":1,"driveLetter":69,"lockStatus":"Unlocked",)"
     R"("protectionStatus":"On","volumeStatus":"FullyEncrypted"})",
     std::nullopt},
};

class ParseDiskStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ParseDiskStatus, Reads) {
    const StatusCase& c = GetParam();
    // Every row's text is valid JSON, so the parse succeeds and only parse_disk_status decides the
    // outcome.
    const auto status = parse_disk_status(vault, nlohmann::json::parse(c.json));
    if (c.expected) {
        // gtest evaluates the streamed message only when the assertion fails, so error() is read
        // only when there is no value.
        ASSERT_TRUE(status.has_value()) << status.error().message();
        EXPECT_EQ(*status, *c.expected);
    } else {
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), VaultError::invalid_response());
    }
}

// Each row's name is turned into the test's name, so a failing case reports which row it was.
INSTANTIATE_TEST_SUITE_P(Table, ParseDiskStatus, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return testing::case_name(info.param.name); });

// An attached disk yields an unlock result only when it has a mount point; a locked disk with no
// mount point yields nothing.
TEST(UnlockResultFromStatus, NeedsAMountPoint) {
    EXPECT_EQ(unlock_result_from_status(attached("E:\\", 4, true, false)),
              (UnlockResult{vault, "E:\\", 4}));
    EXPECT_EQ(unlock_result_from_status(attached(std::nullopt, 4, true, false)), std::nullopt);
}

// The lone high surrogate U+D800 can't be encoded in UTF-8, so the request carries U+FFFD (bytes
// EF BF BD) in its place. dump() then doubles the path's backslash as a JSON escape.
TEST(PathRequest, CarriesThePathAsLossyText) {
    EXPECT_EQ(path_request(WinPath(u"C:\\a\xD800.vhdx")).dump(),
              "{\"path\":\"C:\\\\a\xef\xbf\xbd.vhdx\"}");
}

// Records what query_status asks and answers a fixed value.
class FixedRunner final : public ScriptRunner {
public:
    explicit FixedRunner(VaultResult<nlohmann::json> answer) : answer_(std::move(answer)) {}
    VaultResult<nlohmann::json> run(ScriptOp op, const nlohmann::json& request,
                                    std::optional<std::string_view> password,
                                    std::chrono::nanoseconds time_limit) const override {
        // Each call overwrites the record, so only the last call is kept. The password is kept
        // only as whether one was given.
        asked = {op, request, password.has_value(), time_limit};
        return answer_;
    }
    struct Asked {
        ScriptOp op;
        nlohmann::json request;
        bool with_password;
        std::chrono::nanoseconds time_limit;
    };
    // Mutable because run() is const, as the ScriptRunner override requires.
    mutable std::optional<Asked> asked;

private:
    VaultResult<nlohmann::json> answer_;
};

TEST(QueryStatus, RunsTheStatusScriptAndReadsItsAnswer) {
    const FixedRunner runner(nlohmann::json{{"attached", false}});
    // The reply {"attached":false} must come back as a DetachedDisk, wrapped in a DiskStatus so
    // the two sides compare as the same type.
    EXPECT_EQ(query_status(runner, vault, std::chrono::seconds(30)), DiskStatus(DetachedDisk{}));
    ASSERT_TRUE(runner.asked);
    EXPECT_EQ(runner.asked->op, ScriptOp::Status);
    // The request must equal what path_request builds for the same vault, and no password may be
    // passed for a status query.
    EXPECT_EQ(runner.asked->request, path_request(vault));
    EXPECT_FALSE(runner.asked->with_password);
    EXPECT_EQ(runner.asked->time_limit, std::chrono::seconds(30));
}

TEST(QueryStatus, PassesErrorsOnUnchanged) {
    // A runner failure must reach the caller with its own kind and text, not be turned into an
    // invalid response.
    const FixedRunner failing(std::unexpected(VaultError::failed("Access is denied.")));
    EXPECT_EQ(query_status(failing, vault, std::chrono::seconds(1)).error(),
              VaultError::failed("Access is denied."));
    // A successful run whose answer has a non-boolean "attached" must still fail, because the
    // answer goes through the same parser the table checks.
    const FixedRunner unreadable(nlohmann::json{{"attached", 1}});
    EXPECT_EQ(query_status(unreadable, vault, std::chrono::seconds(1)).error(),
              VaultError::invalid_response());
}

} // namespace
} // namespace pellary
