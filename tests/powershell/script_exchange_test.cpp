/*
 * Table-driven tests of parse_script_output, which turns a child's standard output, standard error
 * and kind of exit into either a JSON answer or a VaultError. request_json and decode_utf8_lossy
 * are tested too. Each OutputCase expects either the compact JSON text of the answer or one exact
 * error. The parameterised suite runs every row and names each test after the row's description.
 */
#include "powershell/script_exchange.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>
#include <variant>

namespace pellary {
namespace {

using Kind = VaultError::Kind;
using namespace std::string_literals;

// One scenario: raw output, standard error, whether the child exited with zero, and the expected
// outcome. The std::string fields let rows carry embedded NULs through the s literal.
struct OutputCase {
    const char* name;
    std::string output;
    std::string error_output;
    ChildExit exit;
    // The JSON text of the answer, or the error.
    std::variant<const char*, VaultError> expected;
};

// Builds an expected error. The text defaults to empty, as for kinds whose message is dropped.
VaultError error(Kind kind, std::string text = {}) {
    return VaultError(kind, std::move(text));
}

// A line counts only when it starts with the exact upper-case marker followed by a blank. The
// first such line decides the outcome even when it is broken, and a broken one gives
// InvalidResponse. The value may be any JSON with white space around it, but nothing may follow
// it, not even after a NUL, and no byte-order mark may precede it. An error code maps to its kind
// only on an exact, case-sensitive match; otherwise the result is Failed, carrying the message if
// it is a string.
const OutputCase output_cases[] = {
    {"result with CRLF", "PELLARY_RESULT {\"attached\":false}\r\n", "", ChildExit::Zero,
     R"({"attached":false})"},
    {"result with LF", "PELLARY_RESULT {\"attached\":false}\n", "", ChildExit::Zero,
     R"({"attached":false})"},
    {"result without line end", "PELLARY_RESULT {\"attached\":false}", "", ChildExit::Zero,
     R"({"attached":false})"},
    {"other lines around the result", "hello\r\n\r\nPELLARY_RESULT [1, \"a\"] \r\nbye\r\n", "",
     ChildExit::NonZero, R"([1,"a"])"},
    {"white space around the value", "PELLARY_RESULT \t null \t\r\n", "", ChildExit::Zero, "null"},
    {"every JSON value is accepted", "PELLARY_RESULT \"text\"\r\n", "", ChildExit::Zero,
     R"("text")"},
    {"marker without its blank is skipped", "PELLARY_RESULT\r\nPELLARY_RESULT 1\r\n", "",
     ChildExit::Zero, "1"},
    {"blank before the marker is skipped", " PELLARY_RESULT 1\r\nPELLARY_RESULT 2\r\n", "",
     ChildExit::Zero, "2"},
    {"lower-case marker is skipped", "pellary_result 1\r\nPELLARY_RESULT 3\r\n", "",
     ChildExit::Zero, "3"},
    {"invalid UTF-8 before the marker", "\xef\xbf\xbd\xef\xbf\xbd junk\r\nPELLARY_RESULT 4\r\n", "",
     ChildExit::Zero, "4"},
    {"result with text after the value", "PELLARY_RESULT {} x\r\n", "", ChildExit::Zero,
     error(Kind::InvalidResponse)},
    {"result with a NUL and text after the value", "PELLARY_RESULT {\"attached\":false}\0junk\r\n"s,
     "", ChildExit::Zero, error(Kind::InvalidResponse)},
    {"error line with a NUL and text after the value", "PELLARY_ERROR {\"code\":\"busy\"}\0{}\r\n"s,
     "", ChildExit::NonZero, error(Kind::InvalidResponse)},
    {"result behind a byte-order mark", "PELLARY_RESULT \xef\xbb\xbf{}\r\n", "", ChildExit::Zero,
     error(Kind::InvalidResponse)},
    {"broken result wins over a later good one", "PELLARY_RESULT {\r\nPELLARY_RESULT 1\r\n", "",
     ChildExit::Zero, error(Kind::InvalidResponse)},
    {"error line without JSON", "PELLARY_ERROR \r\n", "", ChildExit::NonZero,
     error(Kind::InvalidResponse)},
    {"broken error line", "PELLARY_ERROR {\"code\":\r\n", "", ChildExit::NonZero,
     error(Kind::InvalidResponse)},
    {"error wins over a later result",
     "PELLARY_ERROR {\"code\":\"busy\",\"message\":\"x\"}\r\nPELLARY_RESULT 1\r\n", "",
     ChildExit::Zero, error(Kind::Busy)},
    {"unencrypted", R"(PELLARY_ERROR {"code":"unencrypted","message":"m"})", "", ChildExit::NonZero,
     error(Kind::Unencrypted)},
    {"suspended", R"(PELLARY_ERROR {"code":"suspended","message":"m"})", "", ChildExit::NonZero,
     error(Kind::Suspended)},
    {"bad_password", R"(PELLARY_ERROR {"message":"m","code":"bad_password"})", "",
     ChildExit::NonZero, error(Kind::BadPassword)},
    {"invalid_password", R"(PELLARY_ERROR {"code":"invalid_password","message":"m"})", "",
     ChildExit::NonZero, error(Kind::InvalidPassword)},
    {"busy drops its message", R"(PELLARY_ERROR {"code":"busy","message":"Close it."})", "",
     ChildExit::NonZero, error(Kind::Busy)},
    {"invalid_response keeps its trimmed message",
     "PELLARY_ERROR {\"code\":\"invalid_response\",\"message\":\" \\u00a0Two partitions.\\n\"}", "",
     ChildExit::NonZero, error(Kind::InvalidResponse, "Two partitions.")},
    {"invalid_response with blanks only",
     R"(PELLARY_ERROR {"code":"invalid_response","message":"   "})", "", ChildExit::NonZero,
     error(Kind::InvalidResponse)},
    {"failed keeps its message", R"(PELLARY_ERROR {"code":"failed","message":"Access denied"})", "",
     ChildExit::NonZero, error(Kind::Failed, "Access denied")},
    {"codes are case-sensitive", R"(PELLARY_ERROR {"code":"Busy","message":"Close it."})", "",
     ChildExit::NonZero, error(Kind::Failed, "Close it.")},
    {"unknown code", R"(PELLARY_ERROR {"code":"other","message":"m"})", "", ChildExit::NonZero,
     error(Kind::Failed, "m")},
    {"message without code", R"(PELLARY_ERROR {"message":"only a message"})", "",
     ChildExit::NonZero, error(Kind::Failed, "only a message")},
    {"code that is not a string", R"(PELLARY_ERROR {"code":7,"message":"m"})", "",
     ChildExit::NonZero, error(Kind::Failed, "m")},
    {"message that is not a string", R"(PELLARY_ERROR {"code":"failed","message":5})", "",
     ChildExit::NonZero, error(Kind::Failed)},
    {"error value that is an array", R"(PELLARY_ERROR ["busy"])", "", ChildExit::NonZero,
     error(Kind::Failed)},
    {"no marker, exit code zero", "hello\r\n", "Something broke\r\n", ChildExit::Zero,
     error(Kind::InvalidResponse)},
    {"no marker, blank standard error", "", " \r\n\t\r\n", ChildExit::NonZero,
     error(Kind::InvalidResponse)},
    {"no marker, first line of trimmed standard error", "",
     "\r\n\r\n  First line.\r\nSecond line.\r\n", ChildExit::NonZero,
     error(Kind::Failed, "First line.")},
    {"no marker, one line of standard error", "", "Only line", ChildExit::NonZero,
     error(Kind::Failed, "Only line")},
    {"no output at all", "", "", ChildExit::NonZero, error(Kind::InvalidResponse)},
};

class ParseScriptOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ParseScriptOutput, Answers) {
    const OutputCase& c = GetParam();
    // The kind of exit matters only when no marker line appears. A result line is accepted after a
    // non-zero exit, and an error line after a zero exit. Without a marker, exit zero gives
    // InvalidResponse. A non-zero exit gives Failed with the first non-blank, trimmed line of
    // standard error, or InvalidResponse when there is none.
    const auto answer = parse_script_output(c.output, c.error_output, c.exit);
    // A const char* expectation means success. It is compared with the answer's compact dump, so
    // spacing in the output such as "[1, \"a\"]" does not matter.
    if (const auto* json = std::get_if<const char*>(&c.expected)) {
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->dump(), *json);
    } else {
        ASSERT_FALSE(answer.has_value()) << answer->dump();
        // The expected error includes its message text, which is empty for kinds that drop it,
        // such as busy.
        EXPECT_EQ(answer.error(), std::get<VaultError>(c.expected));
    }
}

// case_name turns each row's description into the test's name, so the descriptions must map to
// distinct names.
INSTANTIATE_TEST_SUITE_P(Table, ParseScriptOutput, ::testing::ValuesIn(output_cases),
                         [](const auto& info) { return testing::case_name(info.param.name); });

TEST(RequestJson, KeysAscendingAndTheProgramsEscaping) {
    const nlohmann::json request = {{"path", "C:\\a\"b\n\x01\xc3\xa9\xe2\x82\xac"},
                                    {"owner", nullptr}};
    EXPECT_EQ(request_json(request),
              "{\"owner\":null,\"path\":\"C:\\\\a\\\"b\\n\\u0001\xc3\xa9\xe2\x82\xac\"}");
}

TEST(DecodeUtf8Lossy, ReplacesEveryInvalidSequence) {
    // The literal is split so that b is not read as part of the \xff hex escape. The invalid byte
    // becomes one replacement character between the untouched letters, and valid multi-byte input
    // passes through unchanged.
    EXPECT_EQ(decode_utf8_lossy("a\xff"
                                "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(decode_utf8_lossy("\xe2\x82\xac"), "\xe2\x82\xac");
}

} // namespace
} // namespace pellary
