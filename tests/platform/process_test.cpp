#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_constants.h"
#include "support/script_child_install.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#ifndef _WIN32
#include <cstdlib>
#include <unistd.h>
#endif

namespace pellary {
namespace {

using namespace std::chrono_literals;

struct SplitCase {
    const char16_t* line;
    std::vector<std::u16string> arguments;
};

const SplitCase split_cases[] = {
    {u"prog", {u"prog"}},
    {u"\"C:\\Program Files\\p.exe\" -a  b\t c", {u"C:\\Program Files\\p.exe", u"-a", u"b", u"c"}},
    {u"C:\\a\\\"b c\\\" d", {u"C:\\a\\b c\\", u"d"}},
    {u"p \"a b\" c\"d e\"f", {u"p", u"a b", u"cd ef"}},
    {u"p a\\\\b", {u"p", u"a\\\\b"}},
    {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
    {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
    {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
    {u"p \"\" x", {u"p", u"", u"x"}},
    {u"p   ", {u"p"}},
    {u"p \"unclosed text", {u"p", u"unclosed text"}},
};

TEST(SplitCommandLine, FollowsTheWindowsRuntimeRules) {
    for (const SplitCase& c : split_cases) {
        EXPECT_EQ(split_command_line(c.line), c.arguments) << to_utf8_lossy(c.line);
    }
}

TEST(QuoteArgument, SplittingGivesTheArgumentBack) {
    const std::u16string arguments[] = {
        u"",
        u"E:\\",
        u"C:\\My Vault",
        u"C:\\My Vault\\",
        u"C:\\My Vault\\\\",
        u"tab\there",
        u"a\"b",
        u"a\\\"b c",
        u"\"",
        u"\\\\srv\\share",
        u"a\\\\b",
        u"/tmp/a b\\",
        u"/tmp/x\\\"\\",
        u"  ",
        u"\\",
    };
    for (const std::u16string& argument : arguments) {
        const std::vector<std::u16string> expected = {u"p", argument};
        EXPECT_EQ(split_command_line(u"p " + quote_argument(argument)), expected)
            << to_utf8_lossy(argument);
    }
    // Only what needs quotes gets them.
    EXPECT_EQ(quote_argument(u"E:\\"), u"E:\\");
    EXPECT_EQ(quote_argument(u"C:\\My Vault\\"), u"\"C:\\My Vault\\\\\"");
}

#ifndef _WIN32
TEST(EnvironmentVariable, InvalidUtf8StaysInvalidUnicode) {
    ::setenv("PELLARY_TEST_VALUE", "a\xff\xc3\xa9", 1);
    EXPECT_EQ(environment_variable(u"PELLARY_TEST_VALUE"), u"a\xDCFF\u00e9");
    ::unsetenv("PELLARY_TEST_VALUE");
    EXPECT_EQ(environment_variable(u"PELLARY_TEST_VALUE"), std::nullopt);
}

#endif

// The scripted child of the runner's tests, started directly.
class ChildProcess : public ::testing::Test {
protected:
    void SetUp() override { program_ = testing::install_script_child(temp_).program; }
    IoResult<Process> start(const nlohmann::json& scenario,
                            const std::optional<StdHandles>& handles = std::nullopt) {
        temp_.write("windows/scenario.json", scenario.dump());
        std::u16string block = u"A=1";
        block.push_back(u'\0');
        block.push_back(u'\0');
        return create_process({.application = program_,
                               .command_line = u"\"" + program_.units() + u"\"",
                               .environment = block,
                               .creation_flags = win::create_unicode_environment,
                               .std_handles = handles});
    }

    testing::TempFolder temp_;
    WinPath program_;
};

TEST_F(ChildProcess, TerminatedChildReportsTheGivenExitCode) {
    auto child = start({{"sleepMs", 60000}});
    ASSERT_OK(child);
    EXPECT_EQ(child->wait(0), WaitResult::TimedOut);
    EXPECT_EQ(child->exit_code(), win::still_active);
    ASSERT_OK(child->terminate(7));
    EXPECT_EQ(child->wait(win::infinite), WaitResult::Ended);
    EXPECT_EQ(child->exit_code(), 7u);
}

TEST_F(ChildProcess, ExitCodeOfAnEndedChild) {
    auto child = start({{"exitCode", 42}});
    ASSERT_OK(child);
    EXPECT_EQ(child->wait(20000), WaitResult::Ended);
    EXPECT_EQ(child->exit_code(), 42u);
}

TEST_F(ChildProcess, ForgottenChildIsEnded) {
    std::uint32_t pid = 0;
    {
        auto child = start({{"sleepMs", 60000}});
        ASSERT_OK(child);
        pid = child->id();
    }
    EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(ChildProcess, WritingToAPipeWithoutReaderFails) {
    auto pipe = create_pipe(0);
    ASSERT_OK(pipe);
    pipe->read.reset();
    const char byte = 'x';
    const auto written = write_file(pipe->write, std::as_bytes(std::span(&byte, 1)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), win::error_no_data);
}

TEST_F(ChildProcess, PipeBuffersTheSizeItWasAskedFor) {
    auto pipe = create_pipe(512 * 1024);
    ASSERT_OK(pipe);
    const std::string bytes(512 * 1024, 'x');
    // Nobody reads: the write completes only because the buffer holds it all.
    EXPECT_OK(write_all(pipe->write, std::as_bytes(std::span(bytes))));
}

#ifndef _WIN32
TEST_F(ChildProcess, DisownedChildIsReapedInTheBackground) {
    auto child = start({{"sleepMs", 50}});
    ASSERT_OK(child);
    const std::uint32_t pid = child->id();
    child->disown();
    EXPECT_FALSE(child->valid());
    for (int i = 0; i < 500 && !testing::process_gone(pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(ChildProcess, ChildInheritsOnlyItsStandardHandles) {
    // A descriptor some library opened without close-on-exec.
    const int leaky = ::dup(0);
    auto output = create_pipe(0);
    ASSERT_OK(output);
    auto input = create_pipe(0);
    ASSERT_OK(input);
    auto child = start({{"report", true}, {"input", "ignore"}},
                       StdHandles{input->read, output->write, output->write});
    ::close(leaky);
    ASSERT_OK(child);
    output->write.reset();
    const std::string text = read_to_end(output->read).value_or(std::string());
    EXPECT_EQ(child->wait(win::infinite), WaitResult::Ended);
    const auto report = nlohmann::json::parse(text.substr(text.find('{')));
    std::vector<int> descriptors = report["descriptors"];
    std::erase_if(descriptors, [](int fd) { return fd <= 2; });
    // Only the descriptor the child lists its own with.
    EXPECT_EQ(descriptors.size(), 1u);
}
#endif

TEST(CreateProcess, MissingProgramFailsWithTheSystemsCode) {
    testing::TempFolder temp;
    const auto child = create_process({.application = temp.win("missing.exe"),
                                       .command_line = u"missing.exe",
                                       .environment = std::nullopt,
                                       .creation_flags = 0,
                                       .std_handles = std::nullopt});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code(), win::error_file_not_found);
    EXPECT_EQ(child.error().operation(), "CreateProcessW");
}

#ifdef _WIN32
TEST(CreateProcess, AProgramThatIsNoProgramIsNamedInTheSystemsMessage) {
    testing::TempFolder temp;
    temp.write("text.exe", "not a program");
    const WinPath program = temp.win("text.exe");
    const auto child = create_process({.application = program,
                                       .command_line = u"text.exe",
                                       .environment = std::nullopt,
                                       .creation_flags = 0,
                                       .std_handles = std::nullopt});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code(), win::error_bad_exe_format);
    EXPECT_EQ(child.error().text(),
              system_message(win::error_bad_exe_format, program.text()) + " (os error 193)");
    EXPECT_NE(child.error().text().find(program.text()), std::string::npos) << child.error().text();
}
#endif

TEST(CreateProcess, ACurrentFolderThatIsNoFolderIsRefused) {
    testing::TempFolder folder;
    const WinPath program = testing::install_script_child(folder).program;
    folder.write("file.txt", "x");
    for (const char* current : {"missing", "file.txt"}) {
        SCOPED_TRACE(current);
        const auto child = create_process({.application = program,
                                           .command_line = u"child",
                                           .environment = std::nullopt,
                                           .current_directory = folder.win(current),
                                           .std_handles = std::nullopt});
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code(), win::error_directory);
        EXPECT_EQ(child.error().operation(), "CreateProcessW");
    }
}

TEST(CreateProcess, ProgramPathHoldingNulIsRefused) {
    testing::TempFolder folder;
    const WinPath program = testing::install_script_child(folder).program;
    // Cut at the NUL, the path names the installed program.
    const auto child = create_process({.application = WinPath(program.units() + u'\0' + u"x"),
                                       .command_line = u"child",
                                       .environment = std::nullopt,
                                       .creation_flags = 0,
                                       .std_handles = std::nullopt});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code(), win::error_invalid_name);
}

} // namespace
} // namespace pellary
