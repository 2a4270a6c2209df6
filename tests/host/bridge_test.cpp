// The windows bridge's reading of a call: "<id> {"command": ..., "args": {...}}", and nothing
// else; the text is zeroed whatever it held.
#include "host/win32/bridge.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

using host::win32::take_bridge_request;

TEST(WindowsBridge, ReadsACallAndZeroesItsText) {
    std::string text = R"(42 {"command":"unlock","args":{"password":"hunter2 hunter2"}})";
    const auto request = take_bridge_request(text);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 42U);
    EXPECT_EQ(request->command, "unlock");
    EXPECT_EQ(request->arguments, (nlohmann::json{{"password", "hunter2 hunter2"}}));
    EXPECT_EQ(text, std::string(text.size(), '\0'));

    std::string bare = R"(7 {"command":"get_state"})";
    EXPECT_EQ(take_bridge_request(bare)->arguments, nlohmann::json::object());
}

TEST(WindowsBridge, RefusesAnythingButACall) {
    for (const char* refused : {
             "",
             "7",
             "7{\"command\":\"get_state\"}",
             " 7 {\"command\":\"get_state\"}",
             "-7 {\"command\":\"get_state\"}",
             "12345678901234567890 {\"command\":\"get_state\"}", // more than 19 digits
             "7 {\"command\":1}",
             "7 [\"get_state\"]",
             "7 {\"command\":\"get_state\"",
         }) {
        std::string text = refused;
        EXPECT_FALSE(take_bridge_request(text)) << refused;
        EXPECT_EQ(text, std::string(text.size(), '\0')) << refused;
    }
}

TEST(WindowsBridge, AMessageIsWholeOnlyWhenNothingFollowsItsNul) {
    using namespace std::string_view_literals;
    // Each a whole allocation of the runtime's: the text, its NUL, then any slack (the last one
    // holds no NUL at all).
    for (const std::u16string_view whole : {u"7 {}\0"sv, u"\0"sv, u"7 {}\0\0\0\0"sv}) {
        EXPECT_TRUE(host::win32::is_whole_message(whole)) << whole.size();
    }
    for (const std::u16string_view cut : {u"7 {}\0x\0"sv, u"7 {}\0\0\0y"sv, u"7 {}"sv}) {
        EXPECT_FALSE(host::win32::is_whole_message(cut)) << cut.size();
    }
}

TEST(WindowsBridge, AnswersAndEventsAreJsonMessages) {
    EXPECT_EQ(host::win32::answer_message(3, true, R"({"kind":"none"})"),
              R"({"kind":"answer","id":3,"ok":true,"value":{"kind":"none"}})");
    EXPECT_EQ(host::win32::answer_message(4, false, R"("no")"),
              R"({"kind":"answer","id":4,"ok":false,"error":"no"})");
    EXPECT_EQ(host::win32::event_message("pellary://state\"", "{}"),
              R"({"kind":"event","event":"pellary://state\"","payload":{}})");
    EXPECT_EQ(host::win32::message_text(u"a\u00e9\U0001F512\xD800"), "a\u00e9\U0001F512\uFFFD");
}

} // namespace
} // namespace pellary
