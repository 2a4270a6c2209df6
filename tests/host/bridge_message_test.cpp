// Reading the page's calls in place: the command and arguments a message holds, the messages
// that are malformed, and the buffer left as zeros in every case.
#include "host/bridge_message.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace pellary::host {
namespace {

using json = nlohmann::json;

// Reads `text` from a buffer of its own; also checks that the buffer is all zeros afterwards.
std::optional<BridgeMessage> take(std::string text) {
    auto message = take_bridge_message(text);
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return c == 0; })) << "not zeroed";
    return message;
}

TEST(BridgeMessage, YieldsTheCommandAndItsArgumentsAsTheJsonTheyAre) {
    const std::pair<std::string, json> rows[] = {
        {R"({"command":"x","args":{}})", json::object()},
        {R"({"command":"x","args":{"password":"correct horse battery staple"}})",
         {{"password", "correct horse battery staple"}}},
        // Escapes, as JSON.stringify writes them and as it may.
        {R"({"command":"x","args":{"s":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \u20AC \ud83d\ude00 é"}})",
         {{"s", "q\" b\\ s/ \b\f\n\r\t é € 😀 é"}}},
        {R"({"command":"x","args":{"nul":"a\u0000b"}})", {{"nul", std::string("a\0b", 3)}}},
        // White space everywhere it may stand; keys in any order; extra keys kept.
        {" \t\r\n{ \"args\" : { \"folders\" : true , \"n\" : null } , \"command\" : \"x\" } \n",
         {{"folders", true}, {"n", nullptr}}},
        {R"({"command":"x","args":[1,-2,0,-0,1.5,-2e3,1E+2,18446744073709551615,
              18446744073709551616,-9223372036854775808,[],[[false]],{}]})",
         json::parse(R"([1,-2,0,-0,1.5,-2e3,1E+2,18446744073709551615,18446744073709551616,
                         -9223372036854775808,[],[[false]],{}])")},
        // Arguments of any type reach the command layer, which judges them.
        {R"({"command":"x","args":5})", 5},
        {R"({"command":"x"})", json::object()},
        // Of duplicate keys the last counts.
        {R"({"command":"y","command":"x","args":{"p":"first","p":"second"}})", {{"p", "second"}}},
    };
    for (const auto& [text, arguments] : rows) {
        const auto message = take(text);
        ASSERT_TRUE(message) << text;
        EXPECT_EQ(message->command, "x") << text;
        EXPECT_EQ(message->arguments, arguments) << text;
        // The same types as the standard reading: unsigned, signed, double.
        EXPECT_EQ(message->arguments.dump(), arguments.dump()) << text;
    }
}

TEST(BridgeMessage, NumbersKeepTheKindsTheCommandLayerTellsApart) {
    const auto message = take(R"({"command":"x","args":[7,-7,7.0,99999999999999999999]})");
    ASSERT_TRUE(message);
    const auto& values = message->arguments;
    EXPECT_EQ(values[0].type(), json::value_t::number_unsigned);
    EXPECT_EQ(values[1].type(), json::value_t::number_integer);
    EXPECT_EQ(values[2].type(), json::value_t::number_float);
    EXPECT_EQ(values[3].type(), json::value_t::number_float);
}

TEST(BridgeMessage, RefusesAnythingButOneObjectWithACommandText) {
    const std::string rows[] = {
        "",
        "   ",
        "[]",
        R"("get_state")",
        R"({"args":{}})",
        R"({"command":5,"args":{}})",
        R"({"command":null})",
        R"({"command":"x"} {})",
        R"({"command":"x"}x)",
        R"({"command":"x",})",
        R"({"command":"x" "args":{}})",
        R"({"command":"x","args":{"a":1,}})",
        R"({"command":"x","args":[1,]})",
        R"({"command":"x","args":[1 2]})",
        R"({command:"x"})",
        R"({'command':'x'})",
        R"({"command":"x)",
        R"({"command":"x","args":{"p":"\x"}})",
        R"({"command":"x","args":{"p":"\u12"}})",
        R"({"command":"x","args":{"p":"\u12G4"}})",
        R"({"command":"x","args":{"p":"\ud83d"}})",
        R"({"command":"x","args":{"p":"\ud83dx"}})",
        R"({"command":"x","args":{"p":"\ud83d\u0041"}})",
        R"({"command":"x","args":{"p":"\ude00"}})",
        "{\"command\":\"x\",\"args\":{\"p\":\"a\tb\"}}",
        "{\"command\":\"x\",\"args\":{\"p\":\"\xC3\"}}",
        "{\"command\":\"x\",\"args\":{\"p\":\"\xED\xA0\x80\"}}",
        "{\"command\":\"x\",\"args\":{\"p\":\"\xC0\xAF\"}}",
        R"({"command":"x","args":[01]})",
        R"({"command":"x","args":[1.]})",
        R"({"command":"x","args":[.5]})",
        R"({"command":"x","args":[-]})",
        R"({"command":"x","args":[1e]})",
        R"({"command":"x","args":[+1]})",
        R"({"command":"x","args":[1e999]})",
        R"({"command":"x","args":[tru]})",
        R"({"command":"x","args":[nul]})",
        R"({"command":"x","args":[True]})",
        std::string(R"({"command":"x","args":[1)") + '\0' + "]}",
    };
    for (const auto& text : rows) {
        EXPECT_FALSE(take(text)) << text;
    }
}

TEST(BridgeMessage, NestsAsDeepAsTheLimitAndNoDeeper) {
    const auto nested = [](int depth) {
        return R"({"command":"x","args":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(take(nested(max_bridge_message_depth)));
    EXPECT_FALSE(take(nested(max_bridge_message_depth + 1)));
    // Far deeper than any stack would take.
    EXPECT_FALSE(take(nested(1'000'000)));
}

} // namespace
} // namespace pellary::host
