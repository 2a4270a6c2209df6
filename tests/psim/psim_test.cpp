// Status, unlock and lock end to end: the real runner starts the simulator that the prefix
// holds as powershell.exe, the simulator runs the program's own scripts, and the answers
// are read as the backend reads them.
#include "bitlocker/disk_status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "platform/win_constants.h"
#include "powershell/script_runner.h"
#include "psim_run.h"
#include "storage.h"
#include "support/script_child_install.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#ifndef _WIN32
#include "platform/posix/prefix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pellary {
namespace {

using namespace std::chrono_literals;
using Kind = VaultError::Kind;

constexpr std::string_view password = "correct horse battery";

class Psim : public ::testing::Test {
protected:
    void SetUp() override {
        testing::forget_simulated_disks();
        temp_.write("vaults/v.vhdx", "image");
        vault_ = temp_.win("vaults/v.vhdx");
    }
    void seed(std::string protection_status = "On", std::string volume_status = "FullyEncrypted",
              int partitions = 1) {
        psim::Volume setup;
        setup.protection_status = std::move(protection_status);
        setup.volume_status = std::move(volume_status);
        setup.partitions = partitions;
        ASSERT_OK(psim::seed_vault(vault_, password, setup));
    }

    VaultResult<DiskStatus> status() { return query_status(runner_, vault_, 30s); }
    VaultResult<nlohmann::json> unlock(std::string_view with = password) {
        return runner_.run(ScriptOp::Unlock, path_request(vault_), with, 30s);
    }
    VaultResult<nlohmann::json> lock() {
        return runner_.run(ScriptOp::Lock, path_request(vault_), std::nullopt, 30s);
    }
    AttachedDisk attached(std::optional<std::string> mount_point, bool is_protected,
                          bool is_suspended) const {
        return AttachedDisk{vault_, std::move(mount_point), 1, is_protected, is_suspended};
    }
    bool reachable(std::u16string_view path) {
        auto file = create_file(WinPath(std::u16string(path)), win::file_read_attributes,
                                win::file_share_read, win::open_existing, 0);
        return file.has_value();
    }

    testing::TempFolder temp_;
    WinPath vault_;
    PowerShellRunner runner_;
};

TEST_F(Psim, UnlockThenLockARoundTrip) {
    seed();
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));

    const auto unlocked = unlock();
    ASSERT_OK(unlocked);
    const auto record = parse_disk_status(vault_, *unlocked);
    ASSERT_OK(record);
    EXPECT_EQ(*record, DiskStatus(attached("D:\\", true, false)));
    EXPECT_EQ(unlock_result_from_status(std::get<AttachedDisk>(*record)),
              (UnlockResult{vault_, "D:\\", 1}));
    EXPECT_EQ(status(), *record);

    // The volume's files are reachable through its letter only while it is unlocked.
    {
        auto note =
            create_file(WinPath(u"D:\\note.txt"), win::generic_write, 0, win::create_new, 0);
        ASSERT_OK(note);
    }
    const auto locked = lock();
    ASSERT_OK(locked);
    EXPECT_EQ(locked->dump(), R"({"attached":false})");
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
    EXPECT_FALSE(reachable(u"D:\\note.txt"));

    ASSERT_OK(unlock());
    EXPECT_TRUE(reachable(u"D:\\note.txt"));
    ASSERT_OK(lock());
}

TEST_F(Psim, LockOfADetachedImageChangesNothing) {
    seed();
    const auto locked = lock();
    ASSERT_OK(locked);
    EXPECT_EQ(locked->dump(), R"({"attached":false})");
}

TEST_F(Psim, WrongPasswordLeavesTheImageAsItWas) {
    seed();
    EXPECT_EQ(unlock("wrong").error().kind(), Kind::BadPassword);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));

    ASSERT_OK(psim::attach_image(vault_));
    EXPECT_EQ(unlock("wrong").error().kind(), Kind::BadPassword);
    EXPECT_EQ(status(), DiskStatus(attached(std::nullopt, true, false)));
}

TEST_F(Psim, OpenVolumeIsNotAskedForItsPasswordAgain) {
    seed();
    ASSERT_OK(unlock());
    const auto again = unlock("wrong");
    ASSERT_OK(again);
    EXPECT_EQ(parse_disk_status(vault_, *again), DiskStatus(attached("D:\\", true, false)));
}

TEST_F(Psim, EmptyPasswordIsRefusedByTheScript) {
    seed();
    EXPECT_EQ(unlock("").error().kind(), Kind::InvalidPassword);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

TEST_F(Psim, BusyVolumeStaysOpen) {
    seed();
    ASSERT_OK(unlock());
    ASSERT_OK(create_file(WinPath(u"D:\\open.txt"), win::generic_write, 0, win::create_new, 0));
    psim::set_fault(psim::Fault::Busy);
    EXPECT_EQ(lock().error().kind(), Kind::Busy);
    EXPECT_EQ(status(), DiskStatus(attached("D:\\", true, false)));
    EXPECT_TRUE(reachable(u"D:\\open.txt"));
}

// As on Windows, another process that holds a file in the volume or works in it keeps the
// volume from locking; once it has ended, the lock goes through.
TEST_F(Psim, VolumeThatAnotherProcessHoldsStaysOpenUntilTheHolderEnds) {
    enum class Holds : std::uint8_t { AFile, ItsWorkingFolder };
    const auto holder = testing::install_script_child(temp_);
    temp_.write("windows/scenario.json", R"({"input":"ignore","sleepMs":600000})");
    seed();
    for (const Holds holds : {Holds::AFile, Holds::ItsWorkingFolder}) {
        SCOPED_TRACE(holds == Holds::AFile ? "a file" : "its working folder");
        ASSERT_OK(unlock());
        auto file = create_file(WinPath(u"D:\\held.txt"), win::generic_write, win::file_share_all,
                                win::open_always, 0);
        ASSERT_OK(file);
        auto child = create_process(
            {.application = holder.program,
             .command_line = quote_argument(holder.program.units()),
             .environment = std::nullopt,
             .current_directory =
                 holds == Holds::ItsWorkingFolder ? std::optional(WinPath(u"D:\\")) : std::nullopt,
             .std_handles = holds == Holds::AFile ? std::optional(StdHandles{*file, *file, *file})
                                                  : std::nullopt});
        ASSERT_OK(child);
        file->reset();
        // The holder is under way once it has written its process id.
        for (int i = 0; i < 3000 && !temp_.exists("windows/child.pid"); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(temp_.exists("windows/child.pid"));

        const auto refused = lock();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), VaultError(Kind::Busy));
        EXPECT_EQ(refused.error().message(),
                  "A file in Pellary is still open in another app. Close it, then lock again.");
        EXPECT_EQ(status(), DiskStatus(attached("D:\\", true, false)));
        EXPECT_TRUE(reachable(u"D:\\held.txt"));

        ASSERT_OK(child->terminate(1));
        ASSERT_EQ(child->wait(win::infinite), WaitResult::Ended);
        const auto locked = lock();
        ASSERT_OK(locked);
        EXPECT_EQ(locked->dump(), R"({"attached":false})");
        EXPECT_FALSE(reachable(u"D:\\held.txt"));
        std::filesystem::remove(temp_.host("windows/child.pid"));
    }
}

#ifndef _WIN32
// Holders that keep a volume in use with no descriptor open in it. Each answers how it lets go.
using Release = std::function<void()>;

std::string host_of(std::u16string_view path) {
    auto host = posix::host_path_of(WinPath(std::u16string(path)));
    EXPECT_TRUE(host.has_value());
    return host.value_or(std::string());
}

// A child process that holds the volume once it has written `pid_file` into the Windows
// directory, and lets go when it is ended.
Release held_by_child(const testing::TempFolder& temp, IoResult<Process> child,
                      const std::string& pid_file) {
    if (!child) {
        ADD_FAILURE() << "the holder did not start: " << child.error().text();
        return [] {};
    }
    const std::string written = "windows/" + pid_file;
    for (int i = 0; i < 3000 && !temp.exists(written); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(temp.exists(written));
    auto running = std::make_shared<Process>(std::move(*child));
    return [running, &temp, written] {
        EXPECT_TRUE(running->terminate(1).has_value());
        EXPECT_EQ(running->wait(win::infinite), WaitResult::Ended);
        std::filesystem::remove(temp.host(written));
    };
}

// A program run from the volume: only its mapping lies there. It is started with the installed
// copy's path first on its command line, so it writes its process id outside the volume.
Release hold_by_running(const testing::TempFolder& temp, const testing::ScriptChild& installed) {
    std::filesystem::copy_file(testing::test_program_folder() / "pellary-script-child",
                               host_of(u"D:\\holder"));
    return held_by_child(temp,
                         create_process({.application = WinPath(u"D:\\holder"),
                                         .command_line = quote_argument(installed.program.units()) +
                                                         u" grandchild 600000",
                                         .environment = std::nullopt,
                                         .std_handles = std::nullopt}),
                         "grandchild.pid");
}

// A process whose first thread has ended while another holds a file of the volume open or mapped
// (`how`).
Release hold_without_first_thread(const testing::TempFolder& temp,
                                  const testing::ScriptChild& installed, std::u16string_view how) {
    return held_by_child(
        temp,
        create_process({.application = installed.program,
                        .command_line = quote_argument(installed.program.units()) + u" hold " +
                                        std::u16string(how) + u" " +
                                        quote_argument(to_utf16(host_of(u"D:\\held.bin"))),
                        .environment = std::nullopt,
                        .std_handles = std::nullopt}),
        "holder.pid");
}

// A file mapped, and its descriptor closed.
Release hold_by_mapping() {
    const std::string host = host_of(u"D:\\mapped.bin");
    const int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "m", 1), 1);
    void* map = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    return [map] { ::munmap(map, 1); };
}

// A thread of this process that takes hold of the volume with `hold` (answering 0, or the errno
// of what failed) while the process stays outside it. What the thread holds goes when it ends,
// which is over once its entry has left /proc.
std::expected<Release, std::string> hold_in_thread(std::function<int()> hold) {
    std::promise<std::pair<int, pid_t>> held;
    auto ready = held.get_future();
    auto done = std::make_shared<std::promise<void>>();
    auto thread = std::make_shared<std::thread>(
        [hold = std::move(hold), held = std::move(held), until = done->get_future()]() mutable {
            held.set_value({hold(), ::gettid()});
            until.wait();
        });
    const auto [error, id] = ready.get();
    const Release release = [done, thread, id] {
        done->set_value();
        thread->join();
        const auto entry = "/proc/self/task/" + std::to_string(id);
        for (int i = 0; i < 3000 && std::filesystem::exists(entry); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(std::filesystem::exists(entry));
    };
    if (error != 0) {
        release();
        return std::unexpected(std::strerror(error));
    }
    return release;
}

int errno_unless(bool done) {
    return done ? 0 : errno;
}

// A thread with a working folder of its own in the volume.
std::expected<Release, std::string> hold_by_working_folder() {
    return hold_in_thread([folder = host_of(u"D:\\")] {
        return errno_unless(::unshare(CLONE_FS) == 0 && ::chdir(folder.c_str()) == 0);
    });
}

// A thread with a descriptor table of its own, in which alone a file of the volume is open.
std::expected<Release, std::string> hold_by_own_table() {
    return hold_in_thread([file = host_of(u"D:\\table.txt")] {
        return errno_unless(::unshare(CLONE_FILES) == 0 &&
                            ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) >= 0);
    });
}

// A thread with its root in the volume, its working folder left outside.
std::expected<Release, std::string> hold_by_root() {
    return hold_in_thread([folder = host_of(u"D:\\")] {
        return errno_unless(::unshare(CLONE_FS) == 0 && ::chroot(folder.c_str()) == 0);
    });
}

// A loop device backed by a file of the volume: the kernel holds the file, no process does.
// The device lets go of it once detached and closed by everyone (udev included).
std::expected<Release, std::string> hold_by_loop_device() {
    const auto failed = [](std::string_view what) {
        const int error = errno;
        return std::unexpected(std::string(what) + ": " + std::strerror(error));
    };
    const std::string image = host_of(u"D:\\disk.img");
    const OsHandle file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!file || ::ftruncate(file.get(), 1 << 20) != 0) {
        return failed(image);
    }
    const OsHandle control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        return failed("/dev/loop-control");
    }
    // Another program may take the free device first.
    int number = -1;
    std::string device;
    for (int attempt = 0; number < 0 && attempt < 10; ++attempt) {
        const int candidate = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (candidate < 0) {
            return failed("LOOP_CTL_GET_FREE");
        }
        device = "/dev/loop" + std::to_string(candidate);
        const OsHandle loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop) {
            return failed(device);
        }
        if (::ioctl(loop.get(), LOOP_SET_FD, file.get()) == 0) {
            number = candidate;
        } else if (errno != EBUSY) {
            return failed(device);
        }
    }
    if (number < 0) {
        return failed(device);
    }
    const std::string backing = "/sys/block/loop" + std::to_string(number) + "/loop";
    return [device, backing] {
        {
            const OsHandle loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
            EXPECT_TRUE(loop && ::ioctl(loop.get(), LOOP_CLR_FD) == 0) << std::strerror(errno);
        }
        for (int i = 0; i < 3000 && std::filesystem::exists(backing); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(std::filesystem::exists(backing));
    };
}
#endif

// As on Windows, a volume is in use while a program runs from it, a file of it is mapped, a
// thread works in it or has its root there, a thread's own descriptor table holds a file of it,
// or a loop device is backed by a file of it; once the holder lets go, the lock goes through.
TEST_F(Psim, VolumeHeldWithoutAnOpenFileStaysOpenUntilTheHolderLetsGo) {
#ifdef _WIN32
    GTEST_SKIP() << "these holders are linux's, read from /proc and /sys";
#else
    struct Holder {
        const char* label;
        std::function<std::expected<Release, std::string>()> hold;
        // What the holder needs of this machine, when it may be missing.
        const char* needs = nullptr;
    };
    const auto installed = testing::install_script_child(temp_);
    const Holder holders[] = {
        {"a program run from the volume", [&] { return hold_by_running(temp_, installed); }},
        {"a mapped file whose descriptor is closed", hold_by_mapping},
        {"a thread working in the volume", hold_by_working_folder},
        {"a thread's own descriptor table holding a file", hold_by_own_table},
        {"a process whose first thread has ended, holding a file open",
         [&] { return hold_without_first_thread(temp_, installed, u"descriptor"); }},
        {"a process whose first thread has ended, holding a file mapped",
         [&] { return hold_without_first_thread(temp_, installed, u"mapping"); }},
        {"a thread rooted in the volume, working outside it", hold_by_root, "CAP_SYS_CHROOT"},
        {"a loop device backed by a file in the volume", hold_by_loop_device,
         "root and /dev/loop-control"},
    };
    seed();
    std::string not_tried;
    for (const auto& [label, hold, needs] : holders) {
        SCOPED_TRACE(label);
        ASSERT_OK(unlock());
        const auto release = hold();
        if (!release) {
            if (needs == nullptr) {
                ADD_FAILURE() << "no hold: " << release.error();
            } else {
                not_tried += std::string(not_tried.empty() ? "" : "; ") + label + " (needs " +
                             needs + "): " + release.error();
            }
            continue;
        }
        const auto refused = lock();
        const auto held_status = status();
        (*release)();
        if (refused) {
            ADD_FAILURE() << "the lock went through";
            continue;
        }
        EXPECT_EQ(refused.error(), VaultError(Kind::Busy));
        EXPECT_EQ(refused.error().message(),
                  "A file in Pellary is still open in another app. Close it, then lock again.");
        EXPECT_EQ(held_status, DiskStatus(attached("D:\\", true, false)));

        const auto locked = lock();
        ASSERT_OK(locked);
        EXPECT_EQ(locked->dump(), R"({"attached":false})");
    }
    if (!not_tried.empty()) {
        GTEST_SKIP() << "not tried here: " << not_tried;
    }
#endif
}

TEST_F(Psim, DecryptedVolumeIsRefusedByUnlockAndDetachedByLock) {
    seed("Off", "FullyDecrypted");
    EXPECT_EQ(unlock().error().kind(), Kind::Unencrypted);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));

    ASSERT_OK(psim::attach_image(vault_));
    EXPECT_EQ(status(), DiskStatus(attached(std::nullopt, false, false)));
    const auto locked = lock();
    ASSERT_OK(locked);
    EXPECT_EQ(locked->dump(), R"({"attached":false})");
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

TEST_F(Psim, SuspendedVolumeGetsItsProtectionBackOnUnlock) {
    seed("Off");
    ASSERT_OK(psim::attach_image(vault_));
    EXPECT_EQ(status(), DiskStatus(attached(std::nullopt, false, true)));
    EXPECT_EQ(unlock("wrong").error().kind(), Kind::BadPassword);
    EXPECT_EQ(status(), DiskStatus(attached(std::nullopt, true, false)));
    ASSERT_OK(unlock());
    EXPECT_EQ(status(), DiskStatus(attached("D:\\", true, false)));
}

TEST_F(Psim, SuspendedVolumeWithAnOpenFileIsBusy) {
    seed("Off");
    ASSERT_OK(psim::attach_image(vault_));
    psim::set_fault(psim::Fault::Busy);
    EXPECT_EQ(unlock().error().kind(), Kind::Busy);
}

TEST_F(Psim, DiskWithoutOneDataPartitionIsDetachedWithoutLocking) {
    seed("On", "FullyEncrypted", 2);
    ASSERT_OK(psim::attach_image(vault_));
    EXPECT_EQ(status().error(), VaultError::invalid_response(
                                    "This Pellary disk has 2 data partitions instead of one."));
    const auto locked = lock();
    ASSERT_OK(locked);
    EXPECT_EQ(locked->dump(), R"({"attached":false})");
}

TEST_F(Psim, ImageOfNoVaultHasNoDataPartition) {
    EXPECT_EQ(unlock().error(), VaultError::invalid_response(
                                    "This Pellary disk has 0 data partitions instead of one."));
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

TEST_F(Psim, DetachThatShowsOnlyAfterADelay) {
    seed();
    ASSERT_OK(unlock());
    psim::set_fault(psim::Fault::DetachDelay, "1500");
    const auto locked = lock();
    ASSERT_OK(locked);
    EXPECT_EQ(locked->dump(), R"({"attached":true})");
    EXPECT_EQ(status(), DiskStatus(attached(std::nullopt, true, false)));
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
}

TEST_F(Psim, HangsAreEndedByTheDeadline) {
    seed();
    psim::set_fault(psim::Fault::HangBefore);
    EXPECT_EQ(query_status(runner_, vault_, 1s).error().kind(), Kind::Timeout);
    psim::clear_fault(psim::Fault::HangBefore);
    psim::set_fault(psim::Fault::HangAfter);
    EXPECT_EQ(query_status(runner_, vault_, 1s).error().kind(), Kind::Timeout);
}

TEST_F(Psim, OutputFaults) {
    seed();
    psim::set_fault(psim::Fault::Junk, std::to_string(1024 * 1024));
    EXPECT_EQ(status(), DiskStatus(DetachedDisk{}));
    psim::clear_fault(psim::Fault::Junk);
    psim::set_fault(psim::Fault::NoMarker);
    EXPECT_EQ(status().error(), VaultError::invalid_response());
    psim::set_fault(psim::Fault::ExitWith, "3\nPowerShell broke.\r\nDetails\r\n");
    EXPECT_EQ(status().error(), VaultError::failed("PowerShell broke."));
}

TEST_F(Psim, InputClosedUnreadIsAFailure) {
    seed();
    psim::set_fault(psim::Fault::CloseInput);
    const auto answer = unlock();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Failed);
    EXPECT_EQ(answer.error().text(),
              "Cannot bind argument to parameter 'InputObject' because it is null.");
}

// What the interpreter does not know ends the run loudly, naming it, before or while it runs.
TEST_F(Psim, UnknownConstructsAndCommandsEndTheRunNamingThem) {
    struct Case {
        std::string_view script;
        std::string_view named;
    };
    const Case cases[] = {
        {"Get-Unheard -Path 'x'\n", "psim: the simulator does not know the command Get-Unheard"},
        {"$x = 1\nswitch ($x) { 1 { 'one' } }\n",
         "psim: the simulator does not know the keyword switch here at line 2"},
        {"[Console]::Out.WriteLine('x')\nImport-Module -Name 'x' -Force\n",
         "psim: the simulator does not know the parameter -Force of Import-Module"},
        {"$a = [Text.Encoding]::Unicode\n",
         "psim: the simulator does not know the static member [Text.Encoding]::Unicode"},
        {"$s = 'text'\n$s.PadLeft(3)\n",
         "psim: the simulator does not know the method PadLeft of this value"},
    };
    for (const Case& c : cases) {
        const auto run = testing::run_psim(c.script, "");
        EXPECT_EQ(run.exit_code, 1u) << c.script;
        EXPECT_EQ(run.errors, std::string(c.named) + "\r\n") << c.script;
    }
}

// A request line that is not UTF-8 reads as text with U+FFFD in it, as .NET decodes it: the
// script answers with its error line and never crashes.
TEST_F(Psim, RequestLineThatIsNotUtf8IsAnsweredWithAnErrorLine) {
    seed();
    const std::string request = "{\"path\":\"C:\\\\v\xff\xfe.vhdx\"}\n";
    const auto run = testing::run_psim(compose_script(ScriptOp::Status), request);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.output, "PELLARY_ERROR {\"code\":\"failed\",\"message\":\"The system cannot find "
                          "the file specified.\"}\r\n");
    const auto garbled = testing::run_psim(compose_script(ScriptOp::Status), "\xc3(\xff\n");
    EXPECT_EQ(garbled.exit_code, 1u);
    EXPECT_TRUE(garbled.output.starts_with(
        "PELLARY_ERROR {\"code\":\"failed\",\"message\":\"Invalid JSON primitive: "))
        << garbled.output;
}

TEST_F(Psim, RefusesAnEnvironmentThatIsNotTheRunners) {
    const WinPath windows(u"C:\\windows");
    auto variables = powershell_environment(
        windows, [](std::u16string_view) { return std::optional<std::u16string>(); });
    variables.push_back({u"USERPROFILE", u"C:\\Users\\ann"});
    auto error_output = create_pipe(0);
    ASSERT_OK(error_output);
    auto input = create_pipe(0);
    ASSERT_OK(input);
    auto child = create_process(
        {.application = powershell_program(windows),
         .command_line = powershell_command_line(windows, ScriptOp::Status),
         .environment = environment_block(variables),
         .creation_flags = win::create_no_window | win::create_unicode_environment,
         .std_handles = StdHandles{input->read, error_output->write, error_output->write}});
    ASSERT_OK(child);
    error_output->write.reset();
    input->write.reset();
    const std::string text = read_to_end(error_output->read).value_or(std::string());
    EXPECT_EQ(child->wait(win::infinite), WaitResult::Ended);
    EXPECT_EQ(child->exit_code(), 2u);
    EXPECT_EQ(text, "psim: unexpected environment variable USERPROFILE\r\n");
}

} // namespace
} // namespace pellary
