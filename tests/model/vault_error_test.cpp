/*
 * Checks the text and kind of every VaultError the model builds, how an OS or link-check IoError
 * becomes one, how system messages are worded and filled with a path, the password rules for new
 * vaults and for what may reach Windows, how an attached disk's record maps to protection, and how
 * a Secret holds and releases its bytes. Each test compares against exact strings, so any change
 * to a message's wording must be mirrored here. The Secret test installs a process-wide release
 * observer and removes it before asserting, so it cannot affect later tests.
 */
#include "base/secret.h"
#include "model/vault_backend.h"
#include "model/vault_error.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"

#include <gtest/gtest.h>
#include <vector>

namespace pellary {
namespace {

using Kind = VaultError::Kind;

TEST(VaultError, EveryKindReadsItsSentence) {
    // Kinds with a fixed sentence use the constructor. not_a_vault appends its reason after its
    // own sentence, while invalid_response and failed fall back to their default only when given
    // no text. The row failed(" ") shows that a lone space is kept as given rather than replaced.
    const std::pair<VaultError, std::string> rows[] = {
        {VaultError(Kind::Unencrypted),
         "This disk image is not encrypted. Create an encrypted Pellary to protect these files."},
        {VaultError(Kind::Suspended), "BitLocker protection is suspended for this Pellary, so it "
                                      "opens without a password. Unlock it with "
                                      "your password to restore protection."},
        {VaultError(Kind::PasswordTooShort), "Use a password of at least 12 characters."},
        {VaultError::not_a_vault("Its VHDX region table is unreadable."),
         "This file is not a Pellary vault. Its VHDX region table is unreadable."},
        {VaultError(Kind::Missing),
         "The Pellary file is missing. Locate it or create a new Pellary."},
        {VaultError(Kind::AlreadyExists), "A file already exists at that location."},
        {VaultError(Kind::InvalidPassword),
         "The password contains a character Pellary cannot pass to Windows."},
        {VaultError(Kind::BadPassword), "That password did not unlock this Pellary."},
        {VaultError(Kind::Busy),
         "A file in Pellary is still open in another app. Close it, then lock again."},
        {VaultError::invalid_response(), "Windows returned an unreadable disk-image response."},
        {VaultError::invalid_response("Odd answer."), "Odd answer."},
        {VaultError(Kind::DetachUnverified),
         "Windows reported success, but the encrypted disk is still attached."},
        {VaultError(Kind::Timeout),
         "The Windows encrypted-disk operation timed out. Its actual state will be checked again."},
        {VaultError::failed(), "The encrypted-disk operation failed."},
        {VaultError::failed(" "), " "},
        {VaultError::failed("Own text."), "Own text."},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(error.message(), text);
    }
}

TEST(VaultError, FromOsErrorCarriesTheSystemMessageAndCode) {
    // The code's number follows the system text as "(os error 5)", the same form IoError uses, and
    // 5 is what win::error_access_denied is expected to carry. The message must hold no CR or LF,
    // so no line break from the system text may survive into it.
    const VaultError error =
        vault_error_from_io(IoError::from_code(win::error_access_denied, "CreateFileW"));
    EXPECT_EQ(error.kind(), Kind::Failed);
    EXPECT_EQ(error.message(), system_message(5) + " (os error 5)");
    EXPECT_EQ(error.message().find('\n'), std::string::npos);
    EXPECT_EQ(error.message().find('\r'), std::string::npos);
#ifndef _WIN32
    // Off Windows the text comes from the linux layer's own table, so the exact sentence is fixed
    // and can be checked.
    EXPECT_EQ(error.message(), "Access is denied. (os error 5)");
#endif
}

// A link-check error carries text of its own, and the conversion passes it through without an
// os-error suffix.
TEST(VaultError, FromOwnTextIsThatTextAlone) {
    const VaultError error =
        vault_error_from_io(link_check_error(WinPath(u"C:\\x"), link_reasons::is_link));
    EXPECT_EQ(error.message(), "\"C:\\x\" is a symbolic link or junction.");
}

#ifndef _WIN32
// Each code the linux layer raises needs an entry here; a code the table lacks gets the
// unknown-code wording checked in the next test.
TEST(SystemMessage, LinuxTableCoversTheCodesItsLayerRaises) {
    const std::pair<std::uint32_t, const char*> rows[] = {
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {32, "The process cannot access the file because it is being used by another process."},
        {53, "The network path was not found."},
        {183, "Cannot create a file when that file already exists."},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(IoError::from_code(code, "X").text(),
                  std::string(text) + " (os error " + std::to_string(code) + ")");
    }
}
#endif

// A code with no system message still yields text: the code in decimal, the failure of the lookup
// itself, then the usual suffix. Only the start and end are checked because the lookup's own error
// number sits in the middle.
TEST(SystemMessage, UnknownCodeReadsAsFormatMessageFailure) {
    const std::string text = IoError::from_code(0x2000FFFF, "X").text();
    EXPECT_TRUE(text.starts_with("OS Error 536936447 (FormatMessageW() returned error ")) << text;
    EXPECT_TRUE(text.ends_with(") (os error 536936447)")) << text;
}

// fill_message_inserts puts the subject in place of %1 and drops every other numbered insert, and
// an emptied insert loses one adjacent space. For example, "Message %12 of %1" with no subject
// becomes "Message of", because %12 is read as insert twelve. A !s! suffix goes with its insert,
// while %0 and a % with no digit stay untouched.
TEST(SystemMessage, InsertsTakeThePathOrAreLeftOut) {
    struct Row {
        std::string_view message;
        std::string_view subject;
        std::string_view shown;
    };
    const Row rows[] = {
        {"Bad EXE format for %1.", "C:\\rt\\a.dll", "Bad EXE format for C:\\rt\\a.dll."},
        {"Bad EXE format for %1.", "", "Bad EXE format for."},
        {"%1 is not a valid Win32 application.", "C:\\a.exe",
         "C:\\a.exe is not a valid Win32 application."},
        {"%1 is not a valid Win32 application.", "", "is not a valid Win32 application."},
        {"The operating system cannot run %1!s!.", "C:\\a.exe",
         "The operating system cannot run C:\\a.exe."},
        {"Insert %2 (Volume Serial Number: %3) into drive %1.",
         "A:", "Insert (Volume Serial Number:) into drive A:."},
        {"Message %12 of %1", "", "Message of"},
        {"Access is denied.", "C:\\a", "Access is denied."},
        {"100% of %0 and 5%", "C:\\a", "100% of %0 and 5%"},
    };
    for (const auto& [message, subject, shown] : rows) {
        EXPECT_EQ(fill_message_inserts(message, subject), shown) << message;
    }
}

// The minimum counts characters, not bytes or UTF-16 units. The third row is accepted though it
// spans more than twelve bytes, and the fourth is refused though it fills twelve UTF-16 units.
TEST(Passwords, NewVaultNeedsTwelveUnicodeCharacters) {
    const std::pair<std::string, bool> rows[] = {
        {"elevenchars", false},
        {"twelve chars", true},
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4",
         true},
        // Six characters outside the Basic Multilingual Plane: twelve UTF-16 units, six characters.
        {"\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F"
         "\x94\x92",
         false},
    };
    for (const auto& [password, accepted] : rows) {
        EXPECT_EQ(!new_password_problem(password).has_value(), accepted) << password;
    }
    // A refused password yields a VaultError whose kind names the problem.
    EXPECT_EQ(new_password_problem("short")->kind(), Kind::PasswordTooShort);
}

// Empty text, a CR, an LF or an embedded NUL each keep a password from being passed on. The NUL
// case needs an explicit length because a plain literal would end at it.
TEST(Passwords, OnlyLineFreeNonEmptyTextReachesWindows) {
    EXPECT_TRUE(password_can_reach_windows("correct horse"));
    EXPECT_FALSE(password_can_reach_windows(""));
    EXPECT_FALSE(password_can_reach_windows("a\rb"));
    EXPECT_FALSE(password_can_reach_windows("a\nb"));
    EXPECT_FALSE(password_can_reach_windows(std::string_view("a\0b", 3)));
}

TEST(Protection, RecordDecidesSuspendedFirst) {
    // Both protection flags start set. A record that is suspended is reported as Suspended even
    // though it is protected, so the suspension check must come before the protection check.
    AttachedDisk disk{WinPath(u"C:\\v.vhdx"), std::nullopt, 1, true, true};
    EXPECT_EQ(protection_of(disk).error().kind(), Kind::Suspended);
    disk.is_suspended = false;
    EXPECT_TRUE(protection_of(disk).has_value());
    disk.is_protected = false;
    EXPECT_EQ(protection_of(disk).error().kind(), Kind::Unencrypted);
}

// Global because the release observer is a captureless lambda, which cannot reach a local.
std::vector<std::string> released;

// Secret::take leaves the source zero-filled at its original length. A move hands over the same
// buffer pointer and leaves the source empty, and wipe releases the buffer once, already zeroed,
// which the observer records.
TEST(Secret, MovesKeepOneBufferAndReleaseItZeroed) {
    released.clear();
    Secret::set_release_observer(
        [](std::span<const char> bytes) { released.emplace_back(bytes.begin(), bytes.end()); });
    std::string source = "correct horse battery";
    Secret first = Secret::take(source);
    EXPECT_EQ(source, std::string(21, '\0'));
    const char* storage = first.view().data();
    Secret second = std::move(first);
    EXPECT_EQ(second.view().data(), storage);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.view(), "correct horse battery");
    second.wipe();
    // Removing the observer before the asserts means a failing ASSERT, which returns early, cannot
    // leave it installed.
    Secret::set_release_observer(nullptr);
    // Exactly one release means the moved-from first did not release the shared buffer a second
    // time.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], std::string(21, '\0'));
}

} // namespace
} // namespace pellary
