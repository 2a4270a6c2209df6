/*
 * Tests reading and writing the settings file that holds the remembered vault path. load_settings
 * is checked against a table of file contents, a one-mebibyte size limit and a pipe at the
 * settings path; on POSIX builds a read hook also counts the bytes it consumes. remember_vault is
 * checked for the exact text written, for which model fields it changes, for failures shown as the
 * model's error while the old file stays, and for refusing links at the temporary file or the
 * settings folder. Each test works inside its own TempFolder, reaching the same files by Windows
 * path through win() and by host path through host().
 */
#include "model/settings.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <vector>

#ifndef _WIN32
#include "platform/posix/host_calls.h"

#include <unistd.h>
#endif

namespace pellary {
namespace {

using testing::TempFolder;

using namespace std::string_literals;

// 1 << 20 is 1,048,576 bytes, the largest settings file that load_settings accepts according to
// the table rows below.
constexpr std::size_t one_mebibyte = 1 << 20;

// A valid settings file of `size` bytes: the object, then blanks.
std::string padded_to(std::size_t size) {
    // The object is 26 bytes. resize() pads it with trailing blanks, which the loader accepts as
    // white space, so padded_to(1 << 20) adds 1,048,550 spaces. A size below 26 would cut the
    // object short instead.
    std::string content = R"({"vaultPath":"C:\\a.vhdx"})";
    content.resize(size, ' ');
    return content;
}

struct LoadRow {
    const char* label;
    std::string content;
    std::optional<std::string> vault_path;
};

TEST(LoadSettings, TakesOnlyATextVaultPathOfOneJsonObject) {
    // Only a string-valued vaultPath inside a single top-level object is taken, and an empty
    // string is kept as empty rather than absent. A byte-order mark, any text after the object,
    // anything over 1 MiB, invalid UTF-8 and an empty file all give no path. The NUL row uses the
    // ""s literal so that the NUL and the text after it stay in the std::string.
    const LoadRow rows[] = {
        {"remembered", R"({"vaultPath":"D:\\v\\Safe.vhdx"})", "D:\\v\\Safe.vhdx"},
        {"white space around", " \n{\"vaultPath\" : \"C:\\\\a.vhdx\"}\r\n\t", "C:\\a.vhdx"},
        {"other members", R"({"other":1,"vaultPath":"C:\\a.vhdx","more":[true]})", "C:\\a.vhdx"},
        {"empty string kept", R"({"vaultPath":""})", ""},
        {"non-ASCII", "{\"vaultPath\":\"C:\\\\\xC3\xA4.vhdx\"}", "C:\\\xC3\xA4.vhdx"},
        {"number", R"({"vaultPath":5})", std::nullopt},
        {"null", R"({"vaultPath":null})", std::nullopt},
        {"missing member", R"({"path":"C:\\a.vhdx"})", std::nullopt},
        {"array", R"([{"vaultPath":"C:\\a.vhdx"}])", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"vaultPath\":\"C:\\\\a.vhdx\"}", std::nullopt},
        {"trailing garbage", R"({"vaultPath":"C:\\a.vhdx"}x)", std::nullopt},
        {"second value", R"({"vaultPath":"C:\\a.vhdx"}{})", std::nullopt},
        {"NUL and text after the value", "{\"vaultPath\":\"C:\\\\a.vhdx\"}\0junk"s, std::nullopt},
        {"1 MiB", padded_to(one_mebibyte), "C:\\a.vhdx"},
        {"larger than 1 MiB", padded_to(one_mebibyte + 1), std::nullopt},
        {"cut off", R"({"vaultPath":"C:\\a.vh)", std::nullopt},
        {"invalid UTF-8", "{\"vaultPath\":\"C:\\\\\xFF.vhdx\"}", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    TempFolder folder;
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.label);
        // The same file is rewritten for each row, so every row reads only its own content.
        folder.write("settings.json", row.content);
        const auto loaded = load_settings(folder.win("settings.json"));
        // A loaded path is compared as its text, so "no path" and each expected path fit in one
        // optional.
        EXPECT_EQ(loaded ? std::optional(loaded->text()) : std::nullopt, row.vault_path);
    }
    // A missing file is not an error; it simply gives no path.
    EXPECT_FALSE(load_settings(folder.win("missing.json")).has_value());
}

// A pipe (linux: a FIFO) at the settings path is no settings file, even while its writer keeps
// it open: start-up does not wait for it.
TEST(LoadSettings, TakesNoPipeWhoseWriterHoldsItOpen) {
    TempFolder folder;
    testing::PipeAtPath pipe(folder, testing::PipeWriter::Held);
    // Even while its writer holds the pipe open, the load returns and gives no path.
    EXPECT_FALSE(pipe.bounded([&] { return load_settings(pipe.path()); }).has_value());
}

#ifndef _WIN32
// A global, because the override takes a plain function pointer: the unary + turns the captureless
// lambda into one, and such a lambda cannot capture a local counter.
std::size_t settings_bytes_read = 0;

TEST(LoadSettings, ReadsATooLargeFileOnlyUpToItsLimit) {
    TempFolder folder;
    folder.write("settings.json", padded_to(4 * one_mebibyte));
    settings_bytes_read = 0;
    // Each read made through the host calls adds its byte count. Errors and end of file add
    // nothing.
    posix::HostCallOverride counting(
        &posix::HostCalls::read, +[](int fd, void* buffer, size_t count) {
            const ssize_t read = ::read(fd, buffer, count);
            settings_bytes_read += read > 0 ? static_cast<std::size_t>(read) : 0;
            return read;
        });
    EXPECT_FALSE(load_settings(folder.win("settings.json")).has_value());
    // At most one byte past the limit is read, which is enough to know the file is too large; the
    // rest of the 4 MiB file is never read.
    EXPECT_LE(settings_bytes_read, one_mebibyte + 1);
}
#endif

class RememberVault : public ::testing::Test {
protected:
    // Builds a controller with a Locked status, the error "kept", generation 3, and no backend or
    // opener. Tests can then see which fields remember_vault changes and which it leaves alone.
    VaultController controller_with_settings(std::optional<WinPath> settings_path) {
        VaultModel model;
        model.status = status::Locked{};
        model.error = "kept";
        model.generation = 3;
        return VaultController(std::move(settings_path), nullptr, nullptr, std::move(model));
    }

    // Makes the folder `target` and a symbolic link to it at `link`; the error when the system
    // cannot make the link.
    std::error_code link_folder(std::string_view link, std::string_view target) const {
        // The target is created first. The link error is returned rather than thrown, so tests can
        // skip where links cannot be made.
        std::filesystem::create_directories(folder_.host(target));
        std::error_code error;
        std::filesystem::create_directory_symlink(folder_.host(target), folder_.host(link), error);
        return error;
    }
    static constexpr const char* cannot_link =
        "this system cannot make symbolic links (Wine has no CreateSymbolicLinkW): ";

    TempFolder folder_;
    // Paths are relative to the temp folder. The temporary file sits next to the settings file
    // under the same name plus ".tmp".
    const std::string settings_ = "roaming/net.pellary.desktop/settings.json";
    const std::string temporary_ = "roaming/net.pellary.desktop/settings.json.tmp";
};

// Besides writing the compact object, remember_vault sets the model's path and resets its status
// to Unknown. The error and the generation keep their values, and nothing is left at the temporary
// name.
TEST_F(RememberVault, WritesTheCompactObjectAndLeavesNoTemporaryFile) {
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\Vaults\\Safe.vhdx"));
    EXPECT_EQ(folder_.read(settings_), R"({"vaultPath":"C:\\Vaults\\Safe.vhdx"})");
    EXPECT_FALSE(folder_.exists(temporary_));
    controller.with_model([](const VaultModel& model) {
        EXPECT_EQ(model.vault_path, WinPath(u"C:\\Vaults\\Safe.vhdx"));
        EXPECT_EQ(model.status, VaultStatus(status::Unknown{}));
        EXPECT_EQ(model.error, "kept");
        EXPECT_EQ(model.generation, 3u);
    });
    // The next start reads back what was written.
    EXPECT_EQ(load_settings(folder_.win(settings_)), WinPath(u"C:\\Vaults\\Safe.vhdx"));
}

// A 100-byte leftover at the temporary name is replaced, not appended to. The old file's other
// members are dropped from the rewritten object.
TEST_F(RememberVault, ReplacesOldSettingsAndReusesALeftoverTemporaryFile) {
    folder_.write(settings_, R"({"vaultPath":"C:\\old.vhdx","other":true})");
    folder_.write(temporary_, std::string(100, 'x'));
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"D:\\n\u00e4w.vhdx"));
    // ä (U+00E4) is written as the UTF-8 bytes C3 A4, and the single backslash in the path is
    // escaped once in the JSON.
    EXPECT_EQ(folder_.read(settings_), "{\"vaultPath\":\"D:\\\\n\xC3\xA4w.vhdx\"}");
    EXPECT_FALSE(folder_.exists(temporary_));
}

// With no settings path, only the model changes. No write is tried, so the error stays "kept".
TEST_F(RememberVault, WithoutSettingsPathOnlyTheModelChanges) {
    auto controller = controller_with_settings(std::nullopt);
    remember_vault(controller, WinPath(u"C:\\v.vhdx"));
    EXPECT_EQ(controller.build_snapshot().vault_path, "C:\\v.vhdx");
    EXPECT_EQ(controller.build_snapshot().error, "kept");
}

// A folder at the temporary path makes the write fail. The model still takes the new path, with
// kind unknown, and the error reports os error 5, whose text comes from system_message so it
// matches the system's wording. The old settings file is untouched.
TEST_F(RememberVault, AFailedWriteIsShownAndKeepsTheOldFile) {
    folder_.write(settings_, R"({"vaultPath":"C:\\old.vhdx"})");
    std::filesystem::create_directories(
        folder_.host(temporary_)); // a folder where the file must go
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\new.vhdx"));
    const Snapshot snapshot = controller.build_snapshot();
    EXPECT_EQ(snapshot.vault_path, "C:\\new.vhdx");
    EXPECT_EQ(snapshot.kind, "unknown");
    EXPECT_EQ(snapshot.error, "Pellary could not remember this vault's location: " +
                                  system_message(5) + " (os error 5)");
    EXPECT_EQ(folder_.read(settings_), R"({"vaultPath":"C:\\old.vhdx"})");
}

TEST_F(RememberVault, AFailedReplaceLeavesNoTemporaryFileAndTheFolderInItsPlace) {
    // A folder at the settings path makes the final replace fail. The temporary file is removed
    // afterwards, and the folder and its content stay exactly as they were.
    folder_.write(settings_ + "/inside.txt", "untouched"); // a folder where the file must go
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\new.vhdx"));
    const Snapshot snapshot = controller.build_snapshot();
    EXPECT_EQ(snapshot.vault_path, "C:\\new.vhdx");
    EXPECT_EQ(snapshot.error, "Pellary could not remember this vault's location: " +
                                  system_message(5) + " (os error 5)");
    EXPECT_FALSE(folder_.exists(temporary_));
    EXPECT_EQ(testing::read_tree(folder_.host(settings_)),
              (std::map<std::string, std::string>{{"inside.txt", "untouched"}}));
}

TEST_F(RememberVault, RefusesATemporaryFilePlantedAsALinkOfEitherKind) {
    using Plant =
        void (*)(const std::filesystem::path&, const std::filesystem::path&, std::error_code&);
    // Each entry plants, at the temporary path, either a symbolic link or a hard link to
    // victim.txt. remember_vault must refuse to write through it, leave both the victim and the
    // old settings unchanged, and give the same message for both kinds.
    const std::pair<const char*, Plant> plants[] = {
        {"symbolic link",
         [](const auto& target, const auto& link, std::error_code& error) {
             std::filesystem::create_symlink(target, link, error);
         }},
        {"hard link",
         [](const auto& target, const auto& link, std::error_code& error) {
             std::filesystem::create_hard_link(target, link, error);
         }},
    };
    for (const auto& [kind, plant] : plants) {
        SCOPED_TRACE(kind);
        // Clears whatever the previous round left, since a link cannot be created over an existing
        // file.
        std::filesystem::remove(folder_.host(temporary_));
        folder_.write("victim.txt", "precious");
        folder_.write(settings_, R"({"vaultPath":"C:\\old.vhdx"})");
        std::error_code error;
        plant(folder_.host("victim.txt"), folder_.host(temporary_), error);
        // Where this kind of link cannot be made, the round is reported and skipped rather than
        // failed.
        if (error) {
            // Wine has no CreateSymbolicLinkW.
            std::cout << "cannot make a " << kind << " here: " << error.message() << "\n";
            continue;
        }
        auto controller = controller_with_settings(folder_.win(settings_));
        remember_vault(controller, WinPath(u"C:\\new.vhdx"));
        EXPECT_EQ(folder_.read("victim.txt"), "precious");
        EXPECT_EQ(folder_.read(settings_), R"({"vaultPath":"C:\\old.vhdx"})");
        EXPECT_EQ(controller.build_snapshot().error,
                  "Pellary could not remember this vault's location: \"" +
                      folder_.win(temporary_).text() + "\" is a symbolic link or junction.");
    }
}

TEST_F(RememberVault, RefusesASettingsFolderThatIsALink) {
    std::filesystem::create_directories(folder_.host("roaming"));
    // "roaming" must exist so the link can be created inside it. The link then makes the settings
    // folder itself a link, which is refused, and its target stays empty.
    if (const auto error = link_folder("roaming/net.pellary.desktop", "elsewhere")) {
        GTEST_SKIP() << cannot_link << error.message();
    }
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\new.vhdx"));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.host("elsewhere")));
    EXPECT_EQ(controller.build_snapshot().error,
              "Pellary could not remember this vault's location: \"" +
                  folder_.win("roaming/net.pellary.desktop").text() +
                  "\" is a symbolic link or junction.");
}

TEST_F(RememberVault, AllowsARedirectedRoamingFolder) {
    // Here the link is one level higher, at the roaming folder. That link is followed: the file
    // lands in the redirected folder, and the error stays "kept".
    if (const auto error = link_folder("roaming", "redirected")) {
        GTEST_SKIP() << cannot_link << error.message();
    }
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\new.vhdx"));
    EXPECT_EQ(controller.build_snapshot().error, "kept");
    EXPECT_EQ(folder_.read("redirected/net.pellary.desktop/settings.json"),
              R"({"vaultPath":"C:\\new.vhdx"})");
}

#ifndef _WIN32
// A global for the same reason as settings_bytes_read: the probes must be captureless to become
// function pointers.
std::vector<std::string> host_events;

TEST_F(RememberVault, FlushesTheTemporaryFileBeforeTheRename) {
    using posix::HostCallOverride;
    using posix::HostCalls;
    host_events.clear();
    HostCallOverride fsync_probe(
        &HostCalls::fsync, +[](int fd) {
            host_events.push_back("fsync");
            return ::fsync(fd);
        });
    HostCallOverride rename_probe(
        &HostCalls::rename, +[](const char* from, const char* to) {
            host_events.push_back("rename");
            return ::rename(from, to);
        });
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\v.vhdx"));
    // Exactly one fsync and then one rename: the temporary file is flushed before it replaces the
    // settings file.
    EXPECT_EQ(host_events, (std::vector<std::string>{"fsync", "rename"}));
}

TEST_F(RememberVault, AFailedFlushIsShownAndKeepsTheOldFile) {
    folder_.write(settings_, R"({"vaultPath":"C:\\old.vhdx"})");
    posix::HostCallOverride failing_fsync(
        &posix::HostCalls::fsync, +[](int) {
            errno = EIO;
            return -1;
        });
    auto controller = controller_with_settings(folder_.win(settings_));
    remember_vault(controller, WinPath(u"C:\\new.vhdx"));
    EXPECT_EQ(controller.build_snapshot().error,
              "Pellary could not remember this vault's location: The request could not be "
              "performed because of "
              "an I/O device error. (os error 1117)");
    EXPECT_EQ(folder_.read(settings_), R"({"vaultPath":"C:\\old.vhdx"})");
}
#endif

} // namespace
} // namespace pellary
