// The runner against a scripted child of ours, installed as powershell.exe in a Windows
// directory of the test's own. Runs on both targets (under Wine for windows).
#include "platform/process.h"
#include "platform/text.h"
#include "powershell/script_runner.h"
#include "support/script_child_install.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"

#include <cerrno>
#endif

namespace pellary {
namespace {

using namespace std::chrono_literals;
using Kind = VaultError::Kind;

// Long enough for a child to start and write its process id before a deadline ends it: Wine
// takes far longer to start a process than linux does.
#ifdef _WIN32
constexpr auto child_start_margin = 2s;
#else
constexpr auto child_start_margin = 1s; // a sanitised child on a busy machine starts slowly
#endif

// A run whose child leaves a grandchild holding its output: long enough for both to start.
#ifdef _WIN32
constexpr auto grandchild_run_limit = 4s;
#else
constexpr auto grandchild_run_limit = 2s;
#endif

// What the runner's input buffers held when they were released.
struct Released {
    // Number of input buffers released during the current test; reset in SetUp.
    std::size_t count = 0;
    // Stays true only while every released buffer was zero-filled. A single non-zero byte in any
    // release makes it false for the rest of the test.
    bool all_zero = true;
};
// Global, so that observe_release, a free function, can record into it.
Released released;

// Called for each input buffer the runner releases: counts the release and checks whether every
// byte is zero.
void observe_release(std::span<const char> bytes) {
    ++released.count;
    released.all_zero =
        released.all_zero && std::ranges::all_of(bytes, [](char c) { return c == 0; });
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the scripted child as powershell.exe under a fresh Windows directory in temp_.
        // The release record is reset and the observer registered before any run.
        windows_ = testing::install_script_child(temp_).windows_dir;
        released = {};
        set_input_release_observer(observe_release);
    }
    // Unregisters the observer, so that tests outside this fixture do not write into released.
    void TearDown() override { set_input_release_observer(nullptr); }

    void scenario(const nlohmann::json& description) {
        // Written beside the installed child as windows/scenario.json; each call replaces the
        // previous scenario, so one test can run several scenarios in turn.
        temp_.write("windows/scenario.json", description.dump());
    }
    // Deletes the installed powershell.exe, so the next run cannot start the program.
    void remove_program() {
        std::filesystem::remove(
            temp_.host("windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
    }
    VaultResult<nlohmann::json> run(std::optional<std::string_view> password = std::nullopt,
                                    std::chrono::nanoseconds limit = 30s,
                                    const nlohmann::json& request = {{"path", "C:\\v.vhdx"}}) {
        // Always runs the Status operation. The defaults are no password, a 30-second limit and a
        // request naming C:\v.vhdx.
        return run_powershell(windows_, ScriptOp::Status, request, password, limit);
    }
    // The process id the child wrote, and forgets it for the next run.
    std::optional<std::uint32_t> take_child_pid() {
        // The file is absent when the child never got as far as writing it, or when an earlier
        // call has already taken it.
        if (!temp_.exists("windows/child.pid")) {
            return std::nullopt;
        }
        const std::string text = temp_.read("windows/child.pid");
        // Removed so that a later run's id file cannot be confused with this run's.
        std::filesystem::remove(temp_.host("windows/child.pid"));
        return static_cast<std::uint32_t>(std::stoul(text));
    }

    testing::TempFolder temp_;
    WinPath windows_;
};

TEST_F(Runner, AnswersTheResultLineAmongOtherOutput) {
    // Flood output comes before the scenario's text, so the marker line has to be found among
    // unrelated output.
    scenario({{"flood", 1000}, {"output", "Loading\r\nPELLARY_RESULT {\"attached\":false}\r\n"}});
    const auto answer = run();
    ASSERT_OK(answer);
    EXPECT_EQ(answer->dump(), R"({"attached":false})");
}

TEST_F(Runner, ChildReceivesExactlyTheCommandLineEnvironmentAndInput) {
    scenario({{"report", true}});
    const auto answer = run("p\xc3\xa4ss w\xc3\xb6rd");
    ASSERT_OK(answer);

    // The input is the request JSON on one line, then the password and a newline. The backslash in
    // the path arrives escaped as JSON.
    const std::string request_line = "{\"path\":\"C:\\\\v.vhdx\"}\n";
    EXPECT_EQ((*answer)["input"], testing::hex(request_line + "p\xc3\xa4ss w\xc3\xb6rd\n"));

    std::vector<std::string> arguments;
    // The expected arguments come from splitting the runner's own command line, so the child must
    // have seen exactly those eight arguments, the first being the program path.
    for (const std::u16string& argument :
         split_command_line(powershell_command_line(windows_, ScriptOp::Status))) {
        arguments.push_back(to_utf8_lossy(argument));
    }
    EXPECT_EQ((*answer)["argv"], arguments);
    ASSERT_EQ(arguments.size(), 8u);
    EXPECT_EQ(arguments[0], powershell_program(windows_).text());

    std::vector<std::string> environment;
    const std::u16string block =
        environment_block(powershell_environment(windows_, environment_variable));
    // Walks the block one NUL-terminated entry at a time and stops at the empty entry that ends
    // it.
    for (std::size_t at = 0; block[at] != u'\0';) {
        const std::size_t end = block.find(u'\0', at);
        environment.push_back(to_utf8_lossy(std::u16string_view(block).substr(at, end - at)));
        at = end + 1;
    }
    std::vector<std::string> received = (*answer)["env"];
#ifndef _WIN32
    // The emulated machine travels beside the Windows environment.
    ASSERT_FALSE(received.empty());
    // Off Windows the child also gets PELLARY_PREFIX as its last variable. It is checked and
    // removed before the two lists are compared.
    EXPECT_EQ(received.back(), "PELLARY_PREFIX=" + posix::prefix_dir());
    received.pop_back();
    // Standard input, output and error, and the descriptor the child lists them with.
    std::vector<int> descriptors = (*answer)["descriptors"];
    // Apart from descriptors 0 to 2, at most one descriptor may be open in the child, so no other
    // pipe or file of the test process reaches it.
    std::erase_if(descriptors, [](int fd) { return fd <= 2; });
    EXPECT_LE(descriptors.size(), 1u);
#else
    if (testing::running_under_wine()) {
        // Wine's loader gives every process its own SystemRoot and SystemDrive and adds its
        // WINE* variables, whatever the block said; the rest arrives as sent.
        const auto wine_owned = [](const std::string& entry) {
            return entry.starts_with("WINE") || entry.starts_with("SystemRoot=") ||
                   entry.starts_with("SystemDrive=");
        };
        std::erase_if(received, wine_owned);
        std::erase_if(environment, wine_owned);
    }
#endif
    // After the platform-specific removals, the child's environment must match the block entry for
    // entry and in order.
    EXPECT_EQ(received, environment);
}

TEST_F(Runner, StartsPowerShellInTheSystemFolder) {
    scenario({{"report", true}});
    const auto answer = run();
    ASSERT_OK(answer);
    // The child's working directory must be the System32 folder of the test's Windows directory.
    EXPECT_EQ((*answer)["cwd"], windows_.join(u"System32").text());
}

TEST_F(Runner, InputWithoutPasswordIsTheRequestLineAlone) {
    scenario({{"report", true}});
    const auto answer = run(std::nullopt, 30s, {{"path", "E:\\x\"y"}, {"owner", nullptr}});
    ASSERT_OK(answer);
    // Keys come out in ascending order, with the quote and the backslash escaped. Without a
    // password, only the request line is sent.
    EXPECT_EQ((*answer)["input"], testing::hex("{\"owner\":null,\"path\":\"E:\\\\x\\\"y\"}\n"));
    // Even without a password one input buffer is released, and it is zero-filled.
    EXPECT_EQ(released.count, 1u);
    EXPECT_TRUE(released.all_zero);
}

TEST_F(Runner, EmptyPasswordTravelsAsAnEmptyLine) {
    scenario({{"report", true}});
    // An empty password is still sent, as a bare newline after the request line, unlike a missing
    // password.
    const auto answer = run("");
    ASSERT_OK(answer);
    EXPECT_EQ((*answer)["input"], testing::hex("{\"path\":\"C:\\\\v.vhdx\"}\n\n"));
}

TEST_F(Runner, ChildStillRunningAtTheDeadlineIsEnded) {
    // The child prints a result and then sleeps for a minute, so only the deadline can end the
    // run. The result line it already wrote must not turn the run into a success.
    scenario({{"output", "PELLARY_RESULT {\"attached\":false}\r\n"}, {"sleepMs", 60000}});
    const auto started = std::chrono::steady_clock::now();
    const auto answer = run(std::nullopt, child_start_margin);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Timeout);
    // The run must last at least the limit but end long before the child's sleep would, and the
    // child must be gone afterwards.
    EXPECT_GE(took, child_start_margin);
    EXPECT_LT(took, 20s);
    const auto pid = take_child_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testing::process_gone(*pid));
}

TEST_F(Runner, ChildThatNeverReadsALargeInputCannotStallTheDeadline) {
    scenario({{"input", "ignore"}, {"sleepMs", 60000}});
    // Half a mebibyte of password that the child never reads cannot all fit into the pipe. Even
    // so, the run must time out close to its one-second limit and leave the buffer zeroed.
    const std::string password(512 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    const auto answer = run(password, 1s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(released.all_zero);
}

TEST_F(Runner, ChildThatClosesItsInputUnreadAfterTheWriteEndsTheRunCleanly) {
    // The pipe holds the whole input, so the write is done long before the child closes it.
    scenario({{"delayMs", 500}, {"input", "close"}, {"output", "PELLARY_RESULT 1\r\n"}});
    const std::string password(512 * 1024, 'x');
    const auto answer = run(password, 30s);
    ASSERT_OK(answer);
    EXPECT_EQ(answer->dump(), "1");
    // The child closing its input after the write has finished is not an error: the result is
    // read, and the single buffer is released zeroed.
    EXPECT_EQ(released.count, 1u);
    EXPECT_TRUE(released.all_zero);
}

TEST_F(Runner, AGrandchildHoldingTheOutputCannotOutlastTheLimit) {
    scenario({{"output", "PELLARY_RESULT 1\r\n"}, {"grandchildMs", 60000}});
    const auto started = std::chrono::steady_clock::now();
    const auto answer = run(std::nullopt, grandchild_run_limit);
    const auto took = std::chrono::steady_clock::now() - started;
    // The child had ended: its answer is what the readers collected.
    ASSERT_OK(answer);
    EXPECT_EQ(answer->dump(), "1");
    // The run may go past the limit by at most half a second, and the grandchild must have ended
    // too.
    EXPECT_LT(took, grandchild_run_limit + 500ms);
    ASSERT_TRUE(temp_.exists("windows/grandchild.pid"));
    const auto grandchild =
        static_cast<std::uint32_t>(std::stoul(temp_.read("windows/grandchild.pid")));
    EXPECT_TRUE(testing::process_ended(grandchild));
}

// The system has a thread for the first reader but none for the second.
std::atomic<int> reader_starts{0};
// Reader start hook: the second reader start throws resource_unavailable_try_again, the error
// std::thread reports when no thread can be created.
void refuse_second_thread() {
    if (++reader_starts == 2) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

TEST_F(Runner, AReaderThatCannotStartFailsTheCallingWorker) {
    scenario({{"output", "PELLARY_RESULT 1\r\n"}, {"sleepMs", 60000}});
    reader_starts = 0;
    set_reader_start_hook(refuse_second_thread);
    // The failure escapes as a std::system_error rather than a VaultError. Even so, the input
    // buffer is released zeroed, and the child is gone if it wrote its id.
    EXPECT_THROW((void)run("secret"), std::system_error);
    // Cleared before the checks, so later runs start their readers normally.
    set_reader_start_hook(nullptr);
    EXPECT_EQ(reader_starts, 2);
    EXPECT_EQ(released.count, 1u);
    EXPECT_TRUE(released.all_zero);
    const auto pid = take_child_pid();
    if (pid) { // the child may not have come as far as writing it
        EXPECT_TRUE(testing::process_gone(*pid));
    }
}

TEST_F(Runner, OneMebibyteOnBothStreamsBeforeTheMarker) {
    // A mebibyte of flood on both standard output and standard error comes before the marker; both
    // streams have to be drained before the result line is reached.
    scenario({{"flood", 1024 * 1024}, {"output", "PELLARY_RESULT [2]\r\n"}});
    const auto answer = run();
    ASSERT_OK(answer);
    EXPECT_EQ(answer->dump(), "[2]");
}

TEST_F(Runner, NoMarkerLineFallsBackOnExitCodeAndStandardError) {
    scenario({{"errorOutput", "\r\n  Disk broke.\r\nSecond line\r\n"}, {"exitCode", 5}});
    // With no marker and a non-zero exit, the error is the first non-blank line of standard error,
    // trimmed. With exit code zero, the same text gives InvalidResponse instead.
    EXPECT_EQ(run().error(), VaultError::failed("Disk broke."));
    scenario({{"errorOutput", "Disk broke."}, {"exitCode", 0}});
    EXPECT_EQ(run().error(), VaultError::invalid_response());
}

TEST_F(Runner, MissingProgramCannotBeStarted) {
    remove_program();
    const auto answer = run("password");
    ASSERT_FALSE(answer);
    // A program that cannot be started reports Failed with the OS error text and code 2. No input
    // buffer is released in this case.
    EXPECT_EQ(answer.error().kind(), Kind::Failed);
    const std::string text = answer.error().text();
    EXPECT_TRUE(text.starts_with("Could not start Windows PowerShell: ")) << text;
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
#ifndef _WIN32
    // On non-Windows hosts the whole message is checked, not only its beginning and end.
    EXPECT_EQ(text, "Could not start Windows PowerShell: The system cannot find the file "
                    "specified. (os error 2)");
#endif
    EXPECT_EQ(released.count, 0u);
}

TEST_F(Runner, ChecksBeforeAnythingStarts) {
    scenario({{"output", "PELLARY_RESULT 1\r\n"}});
    // These checks happen before any child starts. The zero limit is checked first, so a password
    // holding a newline still yields Timeout. A NUL or a carriage return in the password is
    // refused. No child id file appears, and no buffer is released.
    EXPECT_EQ(run("a\nb", 0s).error().kind(), Kind::Timeout);
    EXPECT_EQ(run(std::string_view("a\0b", 3), 30s).error().kind(), Kind::InvalidPassword);
    EXPECT_EQ(run("a\rb", 30s).error().kind(), Kind::InvalidPassword);
    EXPECT_FALSE(take_child_pid());
    EXPECT_EQ(released.count, 0u);
}

#ifndef _WIN32
// Replacement for the host write call: every write fails with EPIPE.
ssize_t broken_pipe_write(int, const void*, size_t) {
    errno = EPIPE;
    return -1;
}

TEST_F(Runner, WriteErrorWinsOverTheOutput) {
    scenario({{"output", "PELLARY_RESULT 1\r\n"}});
    VaultResult<nlohmann::json> answer;
    {
        // The override lasts only for this block: the run sees failing writes, and later code gets
        // the real call back.
        posix::HostCallOverride failing(&posix::HostCalls::write, &broken_pipe_write);
        answer = run("secret");
    }
    // A failed request write is reported even though the child printed a good result, with EPIPE
    // shown as Windows error 232.
    EXPECT_EQ(answer.error(), VaultError::failed("Could not send the request to PowerShell: The "
                                                 "pipe is being closed. (os error 232)"));
    EXPECT_EQ(released.count, 1u);
    EXPECT_TRUE(released.all_zero);
}
#endif

TEST_F(Runner, LeavesNoHandleOrProcessBehindOnAnyPath) {
    // Polls up to 300 times at 10 ms each, about three seconds, for the handle count to fall to
    // the target, then returns the last count.
    const auto settle_to = [](std::size_t target) {
        for (int i = 0; i < 300 && testing::open_handle_count() > target; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return testing::open_handle_count();
    };
    // One run first, so that lazily made process-wide resources exist before counting.
    scenario({{"output", "PELLARY_RESULT 1\r\n"}});
    ASSERT_OK(run());
    (void)take_child_pid();
    // Baseline taken after the warm-up run.
    const std::size_t before = testing::open_handle_count();

    std::vector<std::uint32_t> children;
    const auto note_child = [&] {
        if (auto pid = take_child_pid()) {
            children.push_back(*pid);
        }
    };
    // Each round runs one success, one timeout and one failure, and every child writes its id,
    // which gives nine ids in all.
    for (int round = 0; round < 3; ++round) {
        scenario({{"output", "PELLARY_RESULT 1\r\n"}});
        EXPECT_OK(run("pw"));
        note_child();
        scenario({{"sleepMs", 60000}});
        EXPECT_EQ(run(std::nullopt, child_start_margin).error().kind(), Kind::Timeout);
        note_child();
        scenario({{"errorOutput", "bad"}, {"exitCode", 1}});
        EXPECT_EQ(run().error(), VaultError::failed("bad"));
        note_child();
    }
    EXPECT_EQ(children.size(), 9u);
    remove_program();
    // A failed start creates no child and must not leave a handle behind either.
    EXPECT_FALSE(run());

    // Handles must come back to the baseline, and every noted child must be gone.
    EXPECT_LE(settle_to(before), before);
    for (const std::uint32_t pid : children) {
        EXPECT_TRUE(testing::process_gone(pid)) << pid;
    }
}

} // namespace
} // namespace pellary
