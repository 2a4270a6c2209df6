#include "command_harness.h"
#include "fakes.h"
#include "lib/moving_items.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/path_functions.h"
#include "platform/win_constants.h"
#include "support/host_faults.h"
#include "support/name_pairs.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace pellary {
namespace {

using testing::read_tree;
using testing::TempFolder;

constexpr std::string_view check_tail = " Check its source and Pellary before retrying.";

std::string os_text(std::uint32_t code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

// A vault file under vaults/, items under src/, and the unlocked vault's volume at vault/.
class MovingItems : public ::testing::Test {
public: // the rows of a table reach the fixture
    void SetUp() override {
        folder_.write("vaults/Safe.vhdx", "vault image");
        std::filesystem::create_directories(folder_.host("src"));
        mount_ = testing::volume_root(folder_, "vault");
    }

    WinPath src(std::string_view relative) const {
        return folder_.win("src/" + std::string(relative));
    }

    std::optional<std::string> run(const std::vector<WinPath>& chosen) {
        return move_items(chosen, folder_.win("vaults/Safe.vhdx"), mount_.text());
    }

    // Everything a refusal must leave as it was.
    std::vector<std::map<std::string, std::string>> everything() const {
        return {read_tree(folder_.host("src")), read_tree(folder_.host("vault")),
                read_tree(folder_.host("vaults"))};
    }

    TempFolder folder_;
    WinPath mount_;
};

// The drive root of a path ("C:\").
WinPath root_of(const WinPath& path) {
    return WinPath(path.units().substr(0, 3));
}

struct RefusalRow {
    const char* label;
    std::function<std::vector<WinPath>(MovingItems&)> chosen;
    std::function<std::string(MovingItems&)> text;
};

TEST_F(MovingItems, RefusalsLeaveEverySourceAndTheVaultUnchanged) {
    folder_.write("src/a/report.txt", "a");
    folder_.write("src/b/REPORT.TXT", "b");
    folder_.write("src/taken.txt", "mine");
    folder_.write("vault/taken.txt", "the vault's");
    folder_.write("vault/inside.txt", "in the vault");
    folder_.write("src/deep/one/two/file.txt", "deep");
    const std::string in_vault = "That item is already inside Pellary.";
    const std::string holds_vault =
        "Choose files inside that folder, not the folder containing Pellary itself.";
    const RefusalRow rows[] = {
        {"the vault file", [](auto& t) { return std::vector{t.folder_.win("vaults/Safe.vhdx")}; },
         [&](auto&) { return holds_vault; }},
        {"its folder", [](auto& t) { return std::vector{t.folder_.win("vaults")}; },
         [&](auto&) { return holds_vault; }},
        {"its drive root",
         [](auto& t) {
             return std::vector{t.src("taken.txt"), root_of(t.folder_.win())};
         },
         [&](auto&) { return holds_vault; }},
        {"the vault's root",
         [](auto& t) {
             std::u16string units = t.mount_.units();
             units.pop_back(); // "V:" alone, or the folder without its backslash
             return std::vector{WinPath(units)};
         },
         [&](auto&) { return in_vault; }},
        {"an item in the vault", [](auto& t) { return std::vector{t.mount_.join(u"inside.txt")}; },
         [&](auto&) { return in_vault; }},
        {"two names alike",
         [](auto& t) {
             return std::vector{t.src("a/report.txt"), t.src("b/REPORT.TXT")};
         },
         [](auto&) {
             return std::string("More than one item would be named \"REPORT.TXT\" in Pellary.");
         }},
        {"a name the vault has",
         [](auto& t) {
             return std::vector{t.src("a/report.txt"), t.src("taken.txt")};
         },
         [](auto&) {
             return std::string("More than one item would be named \"taken.txt\" in Pellary.");
         }},
        {"another drive's root",
         [](auto& t) {
             const bool on_c = t.folder_.win().text().starts_with("C:");
             return std::vector{t.src("a/report.txt"), WinPath(on_c ? u"Z:\\" : u"C:\\")};
         },
         [](auto& t) {
             const bool on_c = t.folder_.win().text().starts_with("C:");
             return std::string(on_c ? "\"Z:\\\"" : "\"C:\\\"") + " cannot be moved into Pellary.";
         }},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.label);
        const auto before = everything();
        EXPECT_EQ(run(row.chosen(*this)), row.text(*this));
        EXPECT_EQ(everything(), before);
    }
}

TEST_F(MovingItems, LinksAreRefusedByTheirOwnNameEvenDeepOrBroken) {
    folder_.write("src/deep/one/two/file.txt", "deep");
    folder_.write("src/plain.txt", "plain");
    std::error_code made;
    std::filesystem::create_directory_symlink(folder_.host("src/deep/one"),
                                              folder_.host("src/deep/one/two/loop"), made);
    std::filesystem::create_symlink(folder_.host("nowhere"), folder_.host("vault/plain.txt"), made);
    if (made) {
        GTEST_SKIP() << "this system cannot make symbolic links here: " << made.message();
    }
    const auto before = everything();
    EXPECT_EQ(run({src("plain.txt"), src("deep")}),
              "More than one item would be named \"plain.txt\" in Pellary.");
    EXPECT_EQ(run({src("deep")}),
              "\"loop\" is a symbolic link or junction. Pellary cannot protect linked files. Move "
              "the actual files instead. No items were moved.");
    EXPECT_EQ(everything(), before);
}

TEST_F(MovingItems, WhatIsNeitherAFileNorAFolderIsRefusedByItsPathBeforeAnythingMoves) {
#ifdef _WIN32
    GTEST_SKIP() << "sockets, named pipes and device nodes are made on the linux host";
#else
    using testing::SpecialKind;
    folder_.write("src/first.txt", "first");
    folder_.write("src/docs/a.txt", "a");
    folder_.write("src/devices/b.txt", "b");
    struct Row {
        const char* special; // below src/
        SpecialKind kind;
        const char* chosen;
    };
    // The named pipe last: a copy of it could wait for a writer for good.
    const Row rows[] = {
        {"socket", SpecialKind::Socket, "socket"},
        {"devices/null", SpecialKind::Device, "devices"},
        {"docs/pipe", SpecialKind::NamedPipe, "docs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.special);
        if (!testing::make_special(folder_.host("src/" + std::string(row.special)), row.kind)) {
            ASSERT_EQ(row.kind, SpecialKind::Device) << std::strerror(errno);
            continue; // a device node needs privilege
        }
        const auto before = everything();
        EXPECT_EQ(run({src("first.txt"), src(row.chosen)}),
                  "\"" + src(row.special).text() +
                      "\" is neither a file nor a folder and cannot be moved into Pellary.");
        EXPECT_EQ(everything(), before);
    }
#endif
}

TEST_F(MovingItems, AHostNameWindowsCannotHoldIsRefusedNotMappedOntoAnotherFile) {
#ifdef _WIN32
    GTEST_SKIP() << "host names are the linux layer's";
#else
    // "x\y" would read as "y" in the folder "x"; "caf\xE9" (not UTF-8) as "caf\uFFFD".
    folder_.write("src/first.txt", "first");
    folder_.write("src/slash/x/y", "another file");
    folder_.write("src/slash/x\\y", "a backslash in its name");
    folder_.write("src/latin/caf\xE9", "Latin-1");
    folder_.write("src/latin/caf\uFFFD", "another file");
    const std::pair<const char*, std::string> rows[] = {
        {"slash", "slash/x\\y"}, {"latin", "latin/caf\uFFFD"}, // the host name as text
    };
    for (const auto& [chosen, shown] : rows) {
        SCOPED_TRACE(chosen);
        const auto before = everything();
        EXPECT_EQ(run({src("first.txt"), src(chosen)}),
                  "\"" + folder_.host("src").string() + "/" + shown +
                      "\" has a name that Windows cannot hold.");
        EXPECT_EQ(everything(), before);
    }
#endif
}

TEST_F(MovingItems, NamesWindowsCannotHoldAreRefusedBeforeAnythingMoves) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows makes no such names through its own calls";
#else
    // Each as a chosen item and deep inside a chosen folder.
    const std::string names[] = {"CON",       "aux.txt", "Nul.tar.gz", "com1",   "LPT\u00B9.log",
                                 "COM\u00B3", "a<b",     "a>b",        "a:b",    "a\"b",
                                 "a|b",       "a?b",     "a*b",        "a\001b", "a\x1F",
                                 "dot.",      "space "};
    folder_.write("src/first.txt", "first");
    int row = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string tree = "tree" + std::to_string(++row);
        folder_.write("src/items/" + name, "item");
        folder_.write("src/" + tree + "/deep/" + name, "entry");
        const auto before = everything();
        const auto refusal = [&](const std::string& folder) {
            return "\"" + folder_.host(folder).string() + "/" + name +
                   "\" has a name that Windows cannot hold.";
        };
        EXPECT_EQ(run({src("first.txt"), src("items/" + name)}), refusal("src/items"));
        EXPECT_EQ(run({src("first.txt"), src(tree)}), refusal("src/" + tree + "/deep"));
        EXPECT_EQ(everything(), before);
    }
#endif
}

TEST_F(MovingItems, EveryItemMovesAndNothingIsStored) {
    folder_.write("src/one.txt", "1");
    folder_.write("src/empty.txt", "");
    folder_.write("src/Ünïcödé/ΣΑΣ.txt", "non-ASCII");
    folder_.write("src/Ünïcödé/sub/x.bin", std::string(30000, 'x'));
    EXPECT_EQ(run({src("one.txt"), src("empty.txt"), src("Ünïcödé")}), std::nullopt);
    EXPECT_TRUE(read_tree(folder_.host("src")).empty());
    EXPECT_EQ(read_tree(folder_.host("vault")),
              (std::map<std::string, std::string>{{"empty.txt", ""},
                                                  {"one.txt", "1"},
                                                  {"Ünïcödé", "<folder>"},
                                                  {"Ünïcödé/sub", "<folder>"},
                                                  {"Ünïcödé/sub/x.bin", std::string(30000, 'x')},
                                                  {"Ünïcödé/ΣΑΣ.txt", "non-ASCII"}}));
}

TEST_F(MovingItems, AHeldSourceStopsTheMovesAndTheTextSaysWhatMoved) {
    folder_.write("src/one.txt", "1");
    folder_.write("src/two.txt", "2");
    folder_.write("src/three.txt", "3");
    auto holder = create_file(src("two.txt"), win::generic_read, 0, win::open_existing, 0);
    ASSERT_OK(holder);
    EXPECT_EQ(run({src("one.txt"), src("two.txt"), src("three.txt")}),
              "Moved into Pellary: one.txt. Could not finish moving \"two.txt\": " +
                  os_text(win::error_sharing_violation) + std::string(check_tail));
    holder->reset();
    EXPECT_EQ(read_tree(folder_.host("vault")),
              (std::map<std::string, std::string>{{"one.txt", "1"}}));
    EXPECT_EQ(read_tree(folder_.host("src")),
              (std::map<std::string, std::string>{{"three.txt", "3"}, {"two.txt", "2"}}));
}

#ifndef _WIN32
// Holds a host file open for writing until the returned function is called, the way another
// program would: without this program's share modes knowing of it.
using WriterHold = std::function<std::function<void()>(const std::string& host)>;

std::function<void()> hold_open(const std::string& host, int flags) {
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return [fd] { ::close(fd); };
}

std::function<void()> hold_by_descriptor(const std::string& host) {
    return hold_open(host, O_WRONLY);
}

// As a log's writer holds its file between two lines.
std::function<void()> hold_for_appending(const std::string& host) {
    return hold_open(host, O_WRONLY | O_APPEND);
}

std::function<void()> hold_by_process(const std::string& host) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) { // only async-signal-safe calls until the end
        const int fd = ::open(host.c_str(), O_WRONLY);
        char byte = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::close(release[1]);
        (void)!::read(release[0], &byte, 1); // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(ready[0]);
    return [child, release_end = release[1]] {
        ::close(release_end);
        ::waitpid(child, nullptr, 0);
    };
}

// A writable shared mapping holds the file open for writing once its descriptor is closed.
std::function<void()> hold_by_mapping(const std::string& host) {
    const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    void* map = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    return [map] { ::munmap(map, 1); };
}
#endif

TEST_F(MovingItems, ASourceAnotherProgramHoldsOpenForWritingIsRefusedBeforeItIsCopied) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the source's share mode refuses it; the linux layer's lease does "
                    "so here";
#else
    const std::pair<const char*, WriterHold> rows[] = {
        {"a descriptor", hold_by_descriptor},
        {"another process", hold_by_process},
        {"a writable shared mapping", hold_by_mapping},
    };
    for (const auto& [label, hold] : rows) {
        SCOPED_TRACE(label);
        folder_.write("src/held.txt", "written elsewhere");
        const auto before = everything();
        const auto release = hold(folder_.host("src/held.txt"));
        const auto text = run({src("held.txt")});
        release();
        EXPECT_EQ(text, "No items finished moving. Could not finish moving \"held.txt\": " +
                            os_text(win::error_sharing_violation) + std::string(check_tail));
        EXPECT_EQ(everything(), before);
    }
#endif
}

#ifndef _WIN32
int lease_refused_to_another_user(int, int) {
    errno = EACCES;
    return -1;
}
#endif

TEST_F(MovingItems, WhereNoLeaseCanBeHadTheChangeCheckAloneStays) {
#ifdef _WIN32
    GTEST_SKIP() << "leases are the linux layer's";
#else
    // As for a file of another user: the writer cannot be seen, and since it writes nothing
    // while the file is copied, the file moves.
    posix::HostCallOverride no_lease(&posix::HostCalls::set_lease, lease_refused_to_another_user);
    folder_.write("src/theirs.txt", "held by another user's program");
    const auto release = hold_by_descriptor(folder_.host("src/theirs.txt"));
    const auto text = run({src("theirs.txt")});
    release();
    EXPECT_EQ(text, std::nullopt);
    EXPECT_EQ(
        read_tree(folder_.host("vault")),
        (std::map<std::string, std::string>{{"theirs.txt", "held by another user's program"}}));
#endif
}

#ifndef _WIN32
// Enters a mount namespace of its own (and a user namespace where that needs one); the reason
// where neither can be had.
std::optional<std::string> enter_mount_namespace() {
    if (::unshare(CLONE_NEWNS) == 0) {
        return std::nullopt;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("no mount namespace can be made here: ") + std::strerror(errno);
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return std::nullopt;
}

// Runs `work` in a child process that sees an overlay file system at `mount`, whose lower layer
// is empty and whose upper layer is `upper` (so its files are the overlay's, and stay there for
// the test to read); answers what `work` answered, or the reason no overlay can be made here.
std::expected<std::string, std::string> on_overlay(const TempFolder& folder,
                                                   const std::filesystem::path& mount,
                                                   const std::filesystem::path& upper,
                                                   const std::function<std::string()>& work) {
    const std::filesystem::path lower = folder.host("overlay-lower");
    const std::filesystem::path scratch = folder.host("overlay-work");
    std::filesystem::create_directories(lower);
    std::filesystem::create_directories(scratch);
    std::filesystem::create_directories(upper);
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        std::string said = [&] {
            if (auto refused = enter_mount_namespace()) {
                return "S" + *refused;
            }
            const std::string options = "lowerdir=" + lower.string() +
                                        ",upperdir=" + upper.string() +
                                        ",workdir=" + scratch.string();
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (::mount("overlay", mount.c_str(), "overlay", 0, options.c_str()) != 0 &&
                 ::mount("overlay", mount.c_str(), "overlay", 0,
                         (options + ",userxattr").c_str()) != 0)) {
                return std::string("S") +
                       "no overlay file system can be mounted here: " + std::strerror(errno);
            }
            return "R" + work();
        }();
        for (std::size_t at = 0; at < said.size();) {
            const ssize_t written = ::write(answer[1], said.data() + at, said.size() - at);
            if (written <= 0) {
                ::_exit(1);
            }
            at += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The overlay leaves its own folder in the work folder without access for anyone.
    std::error_code ignored;
    std::filesystem::permissions(scratch / "work", std::filesystem::perms::owner_all, ignored);
    if (said.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the overlay's child ended without an answer (status " << status << ")";
        return "";
    }
    if (said[0] == 'S') {
        return std::unexpected(said.substr(1));
    }
    return said.substr(1);
}
#endif

// On an overlay file system the lease sees a descriptor open for writing, as elsewhere: a
// source another program holds open, writing nothing, is refused before anything is copied and
// stays whole. The lease there is taken on the overlay's file, while a writable shared mapping
// whose descriptor was closed holds the upper layer's: that writer alone goes unseen, and as it
// writes nothing while the file is copied, the file moves.
TEST_F(MovingItems, OnAnOverlayFileSystemASourceHeldOpenForWritingIsRefusedAndStaysWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "overlay file systems are the linux host's";
#else
    const std::string refused = "No items finished moving. Could not finish moving \"held.txt\": " +
                                os_text(win::error_sharing_violation) + std::string(check_tail);
    const std::map<std::string, std::string> held = {{"held.txt", "written elsewhere"}};
    const std::map<std::string, std::string> none;
    struct Row {
        const char* label;
        WriterHold hold;
        bool seen;
    };
    const Row rows[] = {
        {"a descriptor open for appending", hold_for_appending, true},
        {"another process", hold_by_process, true},
        {"a writable shared mapping whose descriptor is closed", hold_by_mapping, false},
    };
    const std::filesystem::path upper = folder_.host("overlay-upper");
    for (const auto& [label, hold, seen] : rows) {
        SCOPED_TRACE(label);
        std::filesystem::create_directories(upper);
        std::ofstream(upper / "held.txt") << "written elsewhere";
        const auto text = on_overlay(folder_, folder_.host("src"), upper, [&] {
            const auto release = hold(folder_.host("src/held.txt"));
            const auto answer = run({src("held.txt")});
            release();
            return answer.value_or("moved");
        });
        if (!text) {
            GTEST_SKIP() << text.error();
        }
        EXPECT_EQ(*text, seen ? refused : "moved");
        EXPECT_EQ(read_tree(upper), seen ? held : none);
        EXPECT_EQ(read_tree(folder_.host("vault")), seen ? none : held);
        std::filesystem::remove(folder_.host("vault/held.txt"));
    }
#endif
}

// A Windows folder holds one item of a name in any case, as Windows compares names (through
// the upcase table, so that every small sigma but the final one is alike to the capital): a
// chosen folder holding two such names anywhere is refused before anything moves, by the later
// one's path in Pellary.
TEST_F(MovingItems, NamesAlikeInOneFolderAreRefusedBeforeAnythingMoves) {
    folder_.write("src/first.txt", "first");
    folder_.write("src/case/Note.txt", "title case");
    folder_.write("src/case/NOTE.txt", "upper case");
    if (read_tree(folder_.host("src/case")).size() != 2) {
        GTEST_SKIP() << "this file system keeps one name for both cases";
    }
    folder_.write("src/greek/deep/\u039F\u0394\u039F\u03A3", "capital");
    folder_.write("src/greek/deep/\u03BF\u03B4\u03BF\u03C3", "small");
    const std::pair<const char*, std::string> rows[] = {
        {"case", "case\\Note.txt"},
        {"greek", "greek\\deep\\\u03BF\u03B4\u03BF\u03C3"},
    };
    for (const auto& [chosen, named] : rows) {
        SCOPED_TRACE(chosen);
        const auto before = everything();
        EXPECT_EQ(run({src("first.txt"), src(chosen)}),
                  "More than one item would be named \"" + named + "\" in Pellary.");
        EXPECT_EQ(everything(), before);
    }
}

// Inside a chosen folder, between chosen items and against the vault's own names, two names
// meet by the one rule Windows compares them with.
TEST_F(MovingItems, NamesMeetAsWindowsComparesThemWhereverTheyMeet) {
    testing::expect_pairs_moved_as_windows_does(
        folder_, "src", mount_, [&](const std::vector<WinPath>& chosen) { return run(chosen); });
}

TEST(ItemName, IsTheFileNameOrARefusalNamingThePath) {
    EXPECT_EQ(item_name(WinPath(u"C:\\data\\Report.txt")), "Report.txt");
    EXPECT_EQ(item_name(WinPath(u"C:\\data\\x\xD800y")), "x\uFFFDy");
    const std::pair<std::u16string, std::string> refused[] = {
        {u"D:\\", "\"D:\\\" cannot be moved into Pellary."},
        {u"\\\\srv\\share\\", "\"\\\\srv\\share\\\" cannot be moved into Pellary."},
        {u"C:\\data\\..", "\"C:\\data\\..\" cannot be moved into Pellary."},
    };
    for (const auto& [path, text] : refused) {
        EXPECT_EQ(item_name(WinPath(path)), std::unexpected(VaultError::failed(text)));
    }
}

// --- the command body ---------------------------------------------------------------------

class AddItems : public MovingItems {
protected:
    VaultController& controller(VaultStatus status) {
        VaultModel model;
        model.vault_path = folder_.win("vaults/Safe.vhdx");
        model.status = status;
        controller_ =
            std::make_shared<VaultController>(std::nullopt, backend_, nullptr, std::move(model));
        return *controller_;
    }
    AttachedDisk disk() const {
        return AttachedDisk{folder_.win("vaults/Safe.vhdx"), mount_.text(), 3, true, false};
    }
    std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
    std::shared_ptr<VaultController> controller_;
    testing::FakeDialogs dialogs_;
};

TEST_F(AddItems, MovesThePickedItemsAfterRefreshingTheStatus) {
    folder_.write("src/one.txt", "1");
    backend_->status_result = DiskStatus(disk());
    auto& c = controller(status::Unknown{});
    dialogs_.chosen_many = {src("one.txt")};
    const Snapshot snapshot = add_items(c, dialogs_, testing::TestWindow(), ItemKind::Files);
    EXPECT_EQ(snapshot.kind, "unlocked");
    EXPECT_EQ(snapshot.error, std::nullopt);
    EXPECT_FALSE(snapshot.busy);
    EXPECT_EQ(folder_.read("vault/one.txt"), "1");
    EXPECT_EQ(dialogs_.requests, std::vector{items_request(ItemKind::Files)});
    EXPECT_EQ(backend_->calls().front().operation, "status");
}

TEST_F(AddItems, NothingPickedOrNotUnlockedMovesNothing) {
    folder_.write("src/one.txt", "1");
    auto& c = controller(status::Unlocked{disk()});
    const Snapshot nothing = add_items(c, dialogs_, testing::TestWindow(), ItemKind::Folders);
    EXPECT_TRUE(backend_->calls().empty()); // no operation, so no refresh
    EXPECT_EQ(c.with_model([](const VaultModel& m) { return m.generation; }), 0u);
    EXPECT_EQ(nothing.kind, "unlocked");

    dialogs_.chosen_many = {src("one.txt")};
    backend_->status_result = DiskStatus(DetachedDisk{});
    const Snapshot locked = add_items(c, dialogs_, testing::TestWindow(), ItemKind::Files);
    EXPECT_EQ(locked.kind, "locked");
    EXPECT_EQ(locked.error, std::nullopt);
    EXPECT_EQ(folder_.read("src/one.txt"), "1");
}

TEST_F(AddItems, TheCommandAnswersTheSnapshotWithTheStoredText) {
    backend_->status_result = DiskStatus(disk());
    controller(status::Unknown{});
    host::Application application;
    application.manage(std::make_shared<App>(controller_));
    auto dialogs = std::make_shared<testing::FakeDialogs>();
    dialogs->chosen_many = {folder_.win("vaults")};
    application.set_dialogs(dialogs);
    auto reply = testing::invoke(application, "add_items", {{"folders", true}}).get();
    EXPECT_EQ(reply.outcome, host::Call::Outcome::Answered);
    EXPECT_TRUE(reply.json.ends_with(
        R"("error":"Choose files inside that folder, not the folder containing Pellary itself."})"))
        << reply.json;
    EXPECT_EQ(dialogs->requests, std::vector{items_request(ItemKind::Folders)});
}

// --- faults at every step of a move across volumes ---------------------------------------

#ifndef _WIN32
std::uint64_t content_hash(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

// The files of the fixture: path below the chosen items to their content hash.
std::map<std::string, std::uint64_t> file_hashes(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::uint64_t> hashes;
    for (const auto& [path, content] : tree) {
        if (content != "<folder>") {
            hashes[path] = content_hash(content);
        }
    }
    return hashes;
}

struct FaultRun {
    std::optional<std::string> text;
    std::set<std::string> source_items; // what is left of the chosen items at their place
    std::map<std::string, std::uint64_t> source;
    std::map<std::string, std::uint64_t> vault;
    std::vector<std::string> calls;
};

// A fresh fixture: a tree (folders, files over several chunks, an empty one, a read-only one)
// and a file with a named stream, moved to another drive with the call `fail_at` failing.
FaultRun move_with_fault(int fail_at, int error) {
    TempFolder folder;
    folder.write("vaults/Safe.vhdx", "vault image");
    folder.write("src/tree/a.txt", std::string(20000, 'a'));
    folder.write("src/tree/sub/b.bin", std::string(9000, 'b'));
    folder.write("src/tree/sub/zero.bin", "");
    folder.write("src/tree/ro.txt", "read-only");
    std::filesystem::create_directories(folder.host("src/tree/sub/empty"));
    folder.write("src/top.txt", "top");
    std::filesystem::permissions(folder.host("src/tree/ro.txt"),
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_OK(write_named_stream(folder.win("src/top.txt"), u"Zone.Identifier", "ZoneId=3"));
    const WinPath mount = testing::volume_root(folder, "vault");
    FaultRun run;
    {
        // The flush is counted and may fail like any step, but reaches no disk: a thousand
        // runs would otherwise wait on the disk for minutes.
        posix::HostCallOverride no_flush(
            &posix::HostCalls::fsync, +[](int) { return 0; });
        testing::HostFaults faults(fail_at, error);
        run.text = move_items({folder.win("src/tree"), folder.win("src/top.txt")},
                              folder.win("vaults/Safe.vhdx"), mount.text());
        run.calls = testing::fault_plan().names;
    }
    const auto source = read_tree(folder.host("src"));
    for (const char* item : {"tree", "top.txt"}) {
        if (source.contains(item)) {
            run.source_items.insert(item);
        }
    }
    run.source = file_hashes(source);
    run.vault = file_hashes(read_tree(folder.host("vault")));
    if (run.vault.contains("top.txt")) {
        auto mark = read_named_stream(folder.win("vault/top.txt"), u"Zone.Identifier");
        if (!mark || *mark != "ZoneId=3") {
            run.vault["top.txt"] = 0; // a copy without its stream is no whole copy
        }
    }
    return run;
}

#endif

TEST(MovingFaults, EveryFailingStepLeavesEachFileWholeInOnePlaceAndSaysWhatMoved) {
#ifdef _WIN32
    GTEST_SKIP() << "the fault-injection seam is the linux layer's";
#else
    const FaultRun clean = move_with_fault(0, 0);
    ASSERT_EQ(clean.text, std::nullopt);
    ASSERT_TRUE(clean.source.empty());
    const auto& whole = clean.vault; // every file, as it arrives whole
    ASSERT_EQ(whole.size(), 5u);

    // Access denied, a sharing violation, a full disk, a device error, by turns.
    constexpr std::array errors{EACCES, EBUSY, ENOSPC, EIO};
    const int steps = static_cast<int>(clean.calls.size());
    for (int step = 1; step <= steps; ++step) {
        const int error = errors[static_cast<std::size_t>(step) % errors.size()];
        SCOPED_TRACE("call " + std::to_string(step) + " (" + clean.calls[step - 1] +
                     ") failing with errno " + std::to_string(error));
        const FaultRun run = move_with_fault(step, error);
        int in_both = 0;
        for (const auto& [path, hash] : whole) {
            const bool in_source = run.source.contains(path);
            const bool in_vault = run.vault.contains(path) && run.vault.at(path) == hash;
            // A source is never written: it is whole or gone.
            EXPECT_TRUE(!in_source || run.source.at(path) == hash) << path;
            EXPECT_TRUE(in_source || in_vault) << path << " is whole nowhere";
            in_both += in_source && in_vault ? 1 : 0;
        }
        // Only the one file whose move failed may be whole in both places.
        EXPECT_LE(in_both, 1);
        // The text names exactly the chosen items that are gone from their place.
        const bool tree_gone = !run.source_items.contains("tree");
        const bool top_gone = !run.source_items.contains("top.txt");
        if (!run.text) {
            EXPECT_TRUE(tree_gone && top_gone);
            continue;
        }
        if (!run.text->ends_with(check_tail)) { // refused before any move (pass 1 or 2)
            EXPECT_EQ(run.source, whole) << *run.text;
            EXPECT_TRUE(run.vault.empty()) << *run.text;
            continue;
        }
        const std::string lead = tree_gone && top_gone ? "Moved into Pellary: tree, top.txt."
                                 : tree_gone           ? "Moved into Pellary: tree."
                                                       : "No items finished moving.";
        EXPECT_TRUE(run.text->starts_with(lead + " Could not finish moving \"")) << *run.text;
    }
#endif
}

TEST(MovingFaults, InterruptedReadsAndWritesAreRepeated) {
#ifdef _WIN32
    GTEST_SKIP() << "the fault-injection seam is the linux layer's";
#else
    const FaultRun clean = move_with_fault(0, 0);
    for (int step = 1; step <= static_cast<int>(clean.calls.size()); ++step) {
        if (clean.calls[step - 1] != "read" && clean.calls[step - 1] != "write") {
            continue;
        }
        SCOPED_TRACE("call " + std::to_string(step) + " interrupted");
        const FaultRun run = move_with_fault(step, EINTR);
        EXPECT_EQ(run.text, std::nullopt);
        EXPECT_EQ(run.vault, clean.vault);
    }
#endif
}

} // namespace
} // namespace pellary
