/*
 * Tests the snapshot that a controller builds from its model and the JSON text produced from it,
 * plus the rules for beginning an operation. Controllers are built straight from a model, with no
 * settings path, backend or opener, so build_snapshot reads only model fields. Tables map each
 * status, together with the busy and checking flags, to kind, status text, reason, mount point and
 * whether a vault may be chosen; other tests pin the display name, the JSON escaping and the
 * replacement of unpaired surrogates. The operation tests check when begin_operation grants, what
 * a grant changes, that exactly one of several concurrent begins wins, and that an Operation
 * releases the busy flag when its scope is left by an exception.
 */
#include "model/snapshot.h"
#include "model/vault_controller.h"

#include <atomic>
#include <gtest/gtest.h>
#include <limits>
#include <thread>
#include <vector>

namespace pellary {
namespace {

// Defaults to status Unknown, not busy and not checking. The path is converted from UTF-8 only
// when given, so nullopt leaves the model without a vault.
VaultController controller_with(std::optional<std::string> vault_path,
                                VaultStatus status = status::Unknown{}, bool busy = false,
                                bool checking = false) {
    VaultModel model;
    if (vault_path) {
        model.vault_path = WinPath::from_utf8(*vault_path);
    }
    model.status = std::move(status);
    model.busy = busy;
    model.checking = checking;
    return VaultController(std::nullopt, nullptr, nullptr, std::move(model));
}

// An attached disk for a fixed vault path. Without a mount point, an Unlocked status reads as the
// "recovery" kind.
AttachedDisk attached(std::optional<std::string> mount_point) {
    return AttachedDisk{WinPath(u"C:\\Vaults\\Safe.vhdx"), std::move(mount_point), 3, true, false};
}

TEST(Snapshot, FirstStartReadsExactly) {
    const auto controller = controller_with(std::nullopt);
    // Pins the field order, and null for every absent value, on a first start with no vault.
    EXPECT_EQ(
        to_json(controller.build_snapshot()),
        R"({"vaultPath":null,"displayName":"Pellary","kind":"none",)"
        R"("statusText":"Private files, unavailable when closed.","reason":null,"mountPoint":null,)"
        R"("busy":false,"checking":false,"canChooseVault":true,"error":null})");
}

struct KindRow {
    const char* label;
    std::optional<std::string> path;
    VaultStatus status;
    bool busy;
    bool checking;
    const char* kind;
    const char* status_text;
    std::optional<std::string> reason;
    std::optional<std::string> mount_point;
    bool can_choose;
};

TEST(Snapshot, KindTextAndFlagsFollowTheModel) {
    const std::string vault = "C:\\Vaults\\Safe.vhdx";
    // Busy or checking makes canChooseVault false in every row. When idle, it is false only for
    // unknown, unlocked and recovery. Checking replaces the status text with "Checking vault…" but
    // keeps the kind. Only Unavailable fills reason, and only an unlocked disk with a mount point
    // fills mountPoint.
    const KindRow rows[] = {
        {"none while checking", std::nullopt, status::Unknown{}, false, true, "none",
         "Private files, unavailable when closed.", std::nullopt, std::nullopt, false},
        {"none while busy", std::nullopt, status::Unknown{}, true, false, "none",
         "Private files, unavailable when closed.", std::nullopt, std::nullopt, false},
        {"unknown", vault, status::Unknown{}, false, false, "unknown",
         "Lock state could not be verified.", std::nullopt, std::nullopt, false},
        {"locked", vault, status::Locked{}, false, false, "locked", "Locked and encrypted.",
         std::nullopt, std::nullopt, true},
        {"locked while checking", vault, status::Locked{}, false, true, "locked",
         "Checking vault\u2026", std::nullopt, std::nullopt, false},
        {"suspended", vault, status::Suspended{}, false, false, "suspended",
         "Not protected: BitLocker protection is suspended. Unlock to restore it.", std::nullopt,
         std::nullopt, true},
        {"unavailable", vault, status::Unavailable{"The reason."}, false, false, "unavailable",
         "Vault unavailable.", "The reason.", std::nullopt, true},
        {"unavailable while busy", vault, status::Unavailable{"The reason."}, true, false,
         "unavailable", "Vault unavailable.", "The reason.", std::nullopt, false},
        {"unlocked", vault, status::Unlocked{attached("E:\\")}, false, false, "unlocked",
         "Unlocked. Lock or close Pellary to secure it.", std::nullopt, "E:\\", false},
        {"recovery", vault, status::Unlocked{attached(std::nullopt)}, false, false, "recovery",
         "Finish locking to release the encrypted disk.", std::nullopt, std::nullopt, false},
    };
    for (const KindRow& row : rows) {
        SCOPED_TRACE(row.label);
        const Snapshot snapshot =
            controller_with(row.path, row.status, row.busy, row.checking).build_snapshot();
        EXPECT_EQ(snapshot.vault_path, row.path);
        EXPECT_EQ(snapshot.kind, row.kind);
        EXPECT_EQ(snapshot.status_text, row.status_text);
        EXPECT_EQ(snapshot.reason, row.reason);
        EXPECT_EQ(snapshot.mount_point, row.mount_point);
        EXPECT_EQ(snapshot.busy, row.busy);
        EXPECT_EQ(snapshot.checking, row.checking);
        EXPECT_EQ(snapshot.can_choose_vault, row.can_choose);
    }
}

TEST(Snapshot, DisplayNameIsTheFileStem) {
    // The stem is the file name after the last backslash with its last extension removed, so
    // "a.b.vhdx" gives "a.b". A name that is only an extension, such as ".vhdx", is kept whole. An
    // empty name falls back to "Pellary".
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\Vaults\\Safe.vhdx", "Safe"},
        {"C:\\Vaults\\a.b.vhdx", "a.b"},
        {"C:\\Vaults\\.vhdx", ".vhdx"},
        {"C:\\Vaults\\Safe", "Safe"},
        {"C:\\", "Pellary"},
        {"", "Pellary"},
    };
    for (const auto& [path, name] : rows) {
        EXPECT_EQ(controller_with(path).build_snapshot().display_name, name) << path;
    }
}

TEST(Snapshot, JsonEscapesOnlyWhatJsonRequires) {
    VaultModel model;
    model.vault_path = WinPath(u"C:\\V\u00e4ult\\\"q\"/x.vhdx");
    model.checking = true;
    model.status = status::Locked{};
    model.error = std::string("line one\nline two\t\b\f\r\x01\x1f\x7f end");
    const VaultController controller(std::nullopt, nullptr, nullptr, std::move(model));
    EXPECT_EQ(to_json(controller.build_snapshot()),
              "{\"vaultPath\":\"C:\\\\V\xC3\xA4ult\\\\\\\"q\\\"/"
              "x.vhdx\",\"displayName\":\"x\",\"kind\":\"locked\","
              "\"statusText\":\"Checking "
              "vault\xE2\x80\xA6\",\"reason\":null,\"mountPoint\":null,\"busy\":false,"
              "\"checking\":true,\"canChooseVault\":false,"
              "\"error\":\"line one\\nline two\\t\\b\\f\\r\\u0001\\u001f\x7f end\"}");
}

TEST(Snapshot, PathWithUnpairedSurrogateIsShownWithReplacementCharacter) {
    VaultModel model;
    // 0xD834 is a high surrogate with no low surrogate after it, so the conversion to UTF-8 puts
    // U+FFFD (bytes EF BF BD) in its place, in both the path and the display name.
    model.vault_path = WinPath(std::u16string(u"C:\\") + char16_t(0xD834) + u".vhdx");
    const VaultController controller(std::nullopt, nullptr, nullptr, std::move(model));
    const Snapshot snapshot = controller.build_snapshot();
    EXPECT_EQ(snapshot.vault_path, "C:\\\xEF\xBF\xBD.vhdx");
    EXPECT_EQ(snapshot.display_name, "\xEF\xBF\xBD");
}

TEST(OperationProtocol, BeginFollowsBusyAndClosedRules) {
    struct Row {
        const char* label;
        std::optional<std::string> path;
        VaultStatus status;
        bool busy;
        RequireClosed require_closed;
        bool granted;
    };
    const std::string vault = "C:\\v.vhdx";
    // RequireClosed::Yes grants only without a vault, or with a Locked or Unavailable vault;
    // Unknown and Unlocked, recovery included, are refused. RequireClosed::No grants whatever the
    // status, and only busy refuses it.
    const Row rows[] = {
        {"create without vault, status unknown", std::nullopt, status::Unknown{}, false,
         RequireClosed::Yes, true},
        {"create with unknown vault", vault, status::Unknown{}, false, RequireClosed::Yes, false},
        {"create with unlocked vault", vault, status::Unlocked{attached("E:\\")}, false,
         RequireClosed::Yes, false},
        {"create with recovery vault", vault, status::Unlocked{attached(std::nullopt)}, false,
         RequireClosed::Yes, false},
        {"create with locked vault", vault, status::Locked{}, false, RequireClosed::Yes, true},
        {"create with unavailable vault", vault, status::Unavailable{"r"}, false,
         RequireClosed::Yes, true},
        {"unlock with unknown vault", vault, status::Unknown{}, false, RequireClosed::No, true},
        {"unlock with unlocked vault", vault, status::Unlocked{attached("E:\\")}, false,
         RequireClosed::No, true},
        {"unlock while busy", vault, status::Locked{}, true, RequireClosed::No, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        VaultModel model;
        if (row.path) {
            model.vault_path = WinPath::from_utf8(*row.path);
        }
        model.status = row.status;
        model.busy = row.busy;
        // checking, an old error and generation 7 are set so the test can see a grant reset them
        // and a refusal keep them.
        model.checking = true;
        model.error = "old error";
        model.generation = 7;
        VaultController controller(std::nullopt, nullptr, nullptr, model);
        EXPECT_EQ(controller.begin_operation(row.require_closed), row.granted);
        controller.with_model([&](const VaultModel& after) {
            if (row.granted) {
                // A grant raises the generation by one, from 7 to 8.
                EXPECT_EQ(after.generation, 8u);
                EXPECT_TRUE(after.busy);
                EXPECT_FALSE(after.checking);
                EXPECT_FALSE(after.error.has_value());
            } else {
                // A refusal changes nothing at all.
                EXPECT_EQ(after.generation, 7u);
                EXPECT_EQ(after.busy, row.busy);
                EXPECT_TRUE(after.checking);
                EXPECT_EQ(after.error, "old error");
            }
        });
    }
}

TEST(OperationProtocol, GenerationWrapsToZero) {
    VaultModel model;
    // The generation is unsigned, so raising it from the maximum wraps it to 0.
    model.generation = std::numeric_limits<std::uint64_t>::max();
    VaultController controller(std::nullopt, nullptr, nullptr, model);
    ASSERT_TRUE(controller.begin_operation(RequireClosed::No));
    EXPECT_EQ(controller.with_model([](const VaultModel& m) { return m.generation; }), 0u);
}

TEST(OperationProtocol, ConcurrentBeginsGrantExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        // Each of the 50 rounds starts from a default model. The final assertion shows its
        // generation starts at 0.
        VaultController controller(std::nullopt, nullptr, nullptr);
        std::atomic<int> granted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                // All eight threads spin until `go` is set, so their begins run as close together
                // as possible.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (controller.begin_operation(RequireClosed::No)) {
                    ++granted;
                }
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        // Exactly one thread is granted, and the generation rises only once, from 0 to 1.
        ASSERT_EQ(granted.load(), 1);
        EXPECT_EQ(controller.with_model([](const VaultModel& m) { return m.generation; }), 1u);
    }
}

TEST(OperationProtocol, OperationEndsWhenItsBodyFaults) {
    VaultController controller(std::nullopt, nullptr, nullptr);
    try {
        // The Operation object ends the operation when it is destroyed, including during stack
        // unwinding. After the throw, busy is false again and a new begin succeeds.
        auto operation = Operation::begin(controller, RequireClosed::No);
        ASSERT_TRUE(operation.has_value());
        EXPECT_TRUE(controller.build_snapshot().busy);
        throw std::runtime_error("fault inside the body");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(controller.build_snapshot().busy);
    EXPECT_TRUE(Operation::begin(controller, RequireClosed::No).has_value());
}

TEST(UnlockedStatus, RecordsProtectedAndNotSuspended) {
    const UnlockResult result{WinPath(u"C:\\v.vhdx"), "F:\\", 4};
    // unlocked_status copies the path, mount point and number from the result, and fixes the last
    // two AttachedDisk fields at true and false.
    EXPECT_EQ(unlocked_status(result), VaultStatus(status::Unlocked{AttachedDisk{
                                           WinPath(u"C:\\v.vhdx"), "F:\\", 4, true, false}}));
}

} // namespace
} // namespace pellary
