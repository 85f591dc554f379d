/*
 * Pins the exact texts the relay protocol functions produce and the inputs they turn down.
 * Declarations and result bodies are compared as whole serialized strings, so a changed key, order
 * or wording fails. The parsing, refusal and memory note tests run through tables of input and
 * expected outcome, and the field readers share one event whose members sit on either side of each
 * type or range limit.
 */
#include "relay/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::relay {
namespace {

TEST(RelayProtocol, ToolDeclarationsCarryOnlyWhatTheCloudReads) {
    ToolSpec read{"read_file",
                  "Read a file.",
                  {{"path", "Path to read", "string", true},
                   {"limit", "Max lines", "integer", false},
                   {"paths", "More paths", "array", true}}};
    // Properties appear sorted as limit, path, paths although path was declared first, while
    // required keeps the declaration order and leaves out the optional limit.
    EXPECT_EQ(
        tool_declaration(read).dump(),
        R"({"description":"Read a file.","input_schema":{"properties":{"limit":{"description":"Max lines","type":"integer"},"path":{"description":"Path to read","type":"string"},"paths":{"description":"More paths","type":"array"}},"required":["path","paths"],"type":"object"},"name":"read_file"})");

    ToolSpec optional_only{"list_dir", "List.", {{"path", "Folder", "string", false}}};
    // Comparing with an empty array also rules out null, which is what a required list that was
    // never initialized would give.
    EXPECT_EQ(tool_declaration(optional_only)["input_schema"]["required"], Json::array());
    ToolSpec bare{"status", "Status.", {}};
    EXPECT_EQ(tool_declaration(bare)["input_schema"].dump(),
              R"({"properties":{},"required":[],"type":"object"})");
}

TEST(RelayProtocol, StopToolDeclaration) {
    const Json d = stop_feedback_declaration();
    // The description is joined from two literals; the length catches a space lost or doubled at
    // the seam.
    EXPECT_EQ(d["description"].get<std::string>().size(), 114u);
    EXPECT_EQ(
        d.dump(),
        R"({"description":"Stop the feedback loop. Call this when the output meets the quality criteria and no further iterations are needed.","input_schema":{"properties":{"reason":{"description":"Brief explanation of why the output is satisfactory","type":"string"}},"required":["reason"],"type":"object"},"name":"stop_feedback"})");
}

TEST(RelayProtocol, ToolResultBodyHasItsThreeKeysInOrder) {
    // Quotes inside the output must arrive escaped, since the output travels as a JSON string and
    // not as nested JSON.
    EXPECT_EQ(tool_result_body("t1", "out \"q\"", false),
              R"({"is_error":false,"output":"out \"q\"","tool_id":"t1"})");
    EXPECT_EQ(tool_result_body("", "", true), R"({"is_error":true,"output":"","tool_id":""})");
}

TEST(RelayProtocol, OnlyDataLinesWithAnObjectCarryEvents) {
    struct Case {
        std::string line;
        bool event;
    };
    // Three stages can reject a line: the exact prefix, the parse of what follows it, and the
    // object check, which turns down valid JSON such as 5 or an array.
    const std::vector<Case> cases = {
        {R"(data: {"event":"delta"})", true},
        {R"(data: {})", true},
        {R"(data:{"event":"delta"})", false},  // no blank after the colon
        {"data: ", false},
        {"data:", false},
        {"", false},
        {": keep-alive", false},
        {"event: delta", false},
        {"data: not json", false},
        {"data: [DONE]", false},
        {"data: 5", false},
        {R"(data: ["a"])", false},
        {R"(data: {"a":1} trailing)", false},
        {"data: " + std::string(300, '[') + std::string(300, ']'), false},  // too deep
    };
    // The failure message shows only the first 40 bytes, because the nested case is 606 bytes
    // long.
    for (const auto& c : cases) {
        EXPECT_EQ(event_of_line(c.line).has_value(), c.event) << c.line.substr(0, 40);
    }
}

TEST(RelayProtocol, RefusalReasons) {
    // Besides the priority of error over detail, this covers bodies that fall back to the raw
    // text: an object with neither key, text that is not JSON, an array, and an empty body.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":"bad token"})", "bad token"},
        {R"({"error":{"code":7}})", R"({"code":7})"},
        {R"({"detail":"quota used up"})", "quota used up"},
        {R"({"detail":{"x":1}})", R"({"x":1})"},
        {R"({"detail":"d","error":"e"})", "e"},
        {R"({"message":"m"})", R"({"message":"m"})"},
        {"<html>Bad gateway</html>", "<html>Bad gateway</html>"},
        {R"(["error"])", R"(["error"])"},
        {"", ""},
    };
    for (const auto& [body, reason] : cases) EXPECT_EQ(refusal_reason(body), reason) << body;
}

TEST(RelayProtocol, FieldReadersKeepTheStreamsDefaults) {
    // Here 12.0 is a floating-point value despite being whole, c is the largest signed 64-bit
    // integer, d is one above it, and e holds a digit as text.
    const Json e = Json::parse(
        R"({"a":12.0,"b":-3,"c":9223372036854775807,"d":9223372036854775808,"e":"7","f":true,
            "g":0.25,"h":5})");
    EXPECT_EQ(int_field(e, "a"), std::nullopt);
    EXPECT_EQ(int_field(e, "b"), -3);
    EXPECT_EQ(int_field(e, "c"), INT64_MAX);
    EXPECT_EQ(int_field(e, "d"), std::nullopt);
    EXPECT_EQ(int_field(e, "e"), std::nullopt);
    EXPECT_EQ(int_field(e, "missing"), std::nullopt);
    EXPECT_EQ(number_field(e, "g"), 0.25);
    // number_field accepts integers as well, whereas int_field refuses 12.0 above: the conversion
    // goes one way only.
    EXPECT_EQ(number_field(e, "h"), 5.0);
    EXPECT_EQ(bool_field(e, "f"), true);
    EXPECT_EQ(bool_field(e, "h"), std::nullopt);
    EXPECT_EQ(string_field(e, "e"), "7");
    EXPECT_EQ(string_field(e, "h"), std::nullopt);
    EXPECT_TRUE(ran_on_server(Json{{"ran_on", "server"}}));
    EXPECT_FALSE(ran_on_server(Json{{"ran_on", "desktop"}}));
    // A missing ran_on counts as not run on the server, just like a different value.
    EXPECT_FALSE(ran_on_server(Json::object()));
}

TEST(RelayProtocol, MemoryNotes) {
    // The last case combines three fallbacks: the numeric error is ignored, the fractional updated
    // count becomes 0, and the negative created count is printed as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"agent_name":"coder","created":2,"updated":0,"dropped":1})",
         "memory: coder \xC2\xB7 2 carved \xC2\xB7 0 updated \xC2\xB7 1 dropped"},
        {R"({"agent":"coder","created":1,"updated":3,"protected":4,"dropped":0})",
         "memory: coder \xC2\xB7 1 carved \xC2\xB7 3 updated \xC2\xB7 4 protected"},
        {R"({"agent":"coder","error":"no quota"})", "memory: coder \xC2\xB7 no quota"},
        {R"({"error":"x"})", "memory: agent \xC2\xB7 x"},
        // The key that is present decides, even when it holds no text.
        {R"({"agent_name":5,"agent":"x"})", "memory: agent \xC2\xB7 0 carved \xC2\xB7 0 updated"},
        {R"({"agent":"a","created":-2,"updated":1.5,"error":7})",
         "memory: a \xC2\xB7 -2 carved \xC2\xB7 0 updated"},
    };
    for (const auto& [event, note] : cases) EXPECT_EQ(memory_note(Json::parse(event)), note);
}

TEST(RelayProtocol, CompactCutsAtACharacterBoundary) {
    EXPECT_EQ(compact(Json{{"path", "a"}}), R"({"path":"a"})");
    const std::string ascii(200, 'x');
    const std::string shown = compact(Json(ascii));  // "\"xxx...": 202 bytes of JSON
    // The opening quote takes the first of the 120 bytes, leaving room for 119 letters; the
    // closing quote is lost in the cut.
    EXPECT_EQ(shown, "\"" + std::string(119, 'x') + "\xE2\x80\xA6");
    // "é" is two bytes; byte 120 falls inside one, so the cut moves back to its start.
    std::string accented = std::string(118, 'a') + "\xC3\xA9\xC3\xA9";
    // The quote and the 118 letters fill 119 bytes, so the first accented letter would straddle
    // the limit and is dropped whole. This relies on the dump writing it as raw UTF-8, not as an
    // escape.
    EXPECT_EQ(compact(Json(accented)), "\"" + std::string(118, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(compact(Json(std::string(118, 'b'))).size(), 120u);  // exactly 120: kept whole
}

}  // namespace
}  // namespace kestrova::relay
