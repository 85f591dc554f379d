/*
 * Builds a table that pairs the raw bytes of a reply with the exact events and outcome they must
 * lead to. Most bodies are made with sse(), which frames the payloads; those whose framing is the
 * point, such as CRLF line ends or a last line without a line feed, are written out by hand. A row
 * holds only if the processor runs with the row's format and the model name "m", which appears in
 * the Done texts.
 */
#pragma once

// Wire shapes of streamed chat-completions replies, one row each, with the events and the result
// each must give. Shared by the in-memory processor tests (every row, cut at many chunk sizes)
// and the loopback tests (the same bytes served by a real HTTP server).

#include <string>
#include <vector>

#include "llm_core/reasoning.h"

namespace kestrova::sdk {

// `format` and `body` go in, `events` and `result` must come out. The rows fill the members by
// position, so a change to their order or number has to be carried through the whole table.
struct WireShape {
    const char* name;
    // Decides where reasoning is looked for: with ThinkTags inside the content, between the tags;
    // with ReasoningContent in members of their own, where a "reasoning_content" that is present,
    // even empty, makes "reasoning" be ignored.
    llm::ReasoningFormat format;
    // Held as one string so that a test can cut it anywhere; the chunks in the row names are
    // payloads, not reads. A body may stop in mid-line: an unfinished content line is dropped, so
    // its "b" gives no event, while an unfinished "data: [DONE]" still leads to a normal finish.
    std::string body;
    // A text block still open at the end is closed after the tool calls are sent, so ToolCall
    // stands before BlockEnd(Text).
    std::vector<std::string> events;  // describe() of each event, in order
    // For a failed reply this is the same text as in the Error event: the message if there is one,
    // else the error object as JSON, as with {"code":500}.
    std::string result;               // "ok", or the error's display text
};

// Frames each payload as one event, a data line and the blank line that ends it: "a" and "b" give
// "data: a\n\ndata: b\n\n". Payloads are copied as they stand, so they must hold no line feed, and
// "[DONE]" is added only when the caller lists it.
inline std::string sse(std::initializer_list<std::string> payloads) {
    std::string out;
    for (const std::string& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

// In the tool-call rows a piece joins the call at its index, taken as 0 when absent. A different
// id there splits off a new call, so "call_a" and "call_b" come out apart; without ids nothing
// separates two calls at index 2, and they run together as "ab" with "{}{}". Calls leave by index,
// not by arrival: index 1 arrives before index 0, yet "first" is sent ahead of "second".
inline std::vector<WireShape> wire_shapes() {
    // The last event of rows that finish cleanly without reporting usage, with or without a
    // "[DONE]" payload. Failing rows end in an Error event instead.
    const std::string done_m = R"(Done(none, "m"))";
    // In the usage rows the first usage is kept: 10 and 5 stand, and the later 99 and 99 are
    // ignored. The total is then 10 + 5 = 15, while a total given in the body is taken as it is,
    // such as 8 beside 3 and 4. Content next to a non-empty tool_calls list is dropped, but next
    // to an empty list it is kept. The think tags are cut in the middle, as "<th" and "ink>", and
    // neither part may show up as text.
    return {
        {"plain_text_two_chunks",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})",
              R"({"choices":[{"delta":{"content":"lo"}}]})", "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "Hel"))", R"(Delta(Text, "lo"))", "BlockEnd(Text)",
          done_m},
         "ok"},

        {"parallel_calls_all_at_index_0",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":1}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_b","type":"function","function":{"name":"list","arguments":"{}"}}]}}]})",
              "[DONE]"}),
         {R"(ToolCall("read", "{\"p\":1}", "call_a"))", R"(ToolCall("list", "{}", "call_b"))",
          done_m},
         "ok"},

        {"calls_without_index",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"grep","arguments":"{\"q\""}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":\"x\"}"}}]}}]})",
              "[DONE]"}),
         {R"(ToolCall("grep", "{\"q\":\"x\"}", "c1"))", done_m},
         "ok"},

        {"two_calls_one_index_without_ids_are_joined",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"a","arguments":"{}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"b","arguments":"{}"}}]}}]})",
              "[DONE]"}),
         {R"(ToolCall("ab", "{}{}", none))", done_m},
         "ok"},

        {"arguments_in_many_chunks_indexes_1_then_0",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"B","function":{"name":"second","arguments":"{\"x"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\":"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"A","function":{"name":"first","arguments":"["}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"arguments":"]"}}]}}]})",
              "[DONE]"}),
         {R"(ToolCall("first", "[]", "A"))", R"(ToolCall("second", "{\"x\":2}", "B"))", done_m},
         "ok"},

        {"text_then_tool_call",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":"Let me look.","tool_calls":[]}}]})",
              R"({"choices":[{"delta":{"content":"ignored","tool_calls":[{"index":0,"id":"t","function":{"name":"ls","arguments":"{}"}}]}}]})",
              "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "Let me look."))", R"(ToolCall("ls", "{}", "t"))",
          "BlockEnd(Text)", done_m},
         "ok"},

        {"reasoning_content_field",
         llm::ReasoningFormat::ReasoningContent,
         sse({R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
              R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"ignored","content":"Hi"}}]})",
              "[DONE]"}),
         {"BlockStart(Reasoning)", R"(Delta(Reasoning, "think"))", "BlockEnd(Reasoning)",
          "BlockStart(Text)", R"(Delta(Text, "Hi"))", "BlockEnd(Text)", done_m},
         "ok"},

        {"reasoning_field",
         llm::ReasoningFormat::ReasoningContent,
         sse({R"({"choices":[{"delta":{"reasoning":"a","content":"b"}}]})", "[DONE]"}),
         {"BlockStart(Reasoning)", R"(Delta(Reasoning, "a"))", "BlockEnd(Reasoning)",
          "BlockStart(Text)", R"(Delta(Text, "b"))", "BlockEnd(Text)", done_m},
         "ok"},

        {"think_tags_split_across_chunks",
         llm::ReasoningFormat::ThinkTags,
         sse({R"({"choices":[{"delta":{"content":"<th"}}]})",
              R"({"choices":[{"delta":{"content":"ink>plan</thi"}}]})",
              R"({"choices":[{"delta":{"content":"nk>Answer"}}]})", "[DONE]"}),
         {"BlockStart(Reasoning)", R"(Delta(Reasoning, "p"))", R"(Delta(Reasoning, "lan"))",
          "BlockEnd(Reasoning)", "BlockStart(Text)", R"(Delta(Text, "Answer"))", "BlockEnd(Text)",
          done_m},
         "ok"},

        {"usage_in_last_chunk_with_choices",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
              R"({"choices":[],"usage":{"prompt_tokens":99,"completion_tokens":99}})", "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "x"))", "BlockEnd(Text)",
          R"(Done({"input_tokens":10,"output_tokens":5,"total_tokens":15}, "m"))"},
         "ok"},

        {"usage_in_chunk_with_empty_choices",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":"x"}}]})",
              R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":2}}})",
              "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "x"))", "BlockEnd(Text)",
          R"(Done({"cache_read_input_tokens":2,"input_tokens":3,"output_tokens":4,"total_tokens":8}, "m"))"},
         "ok"},

        {"without_done_keeps_tool_calls_and_held_text",
         llm::ReasoningFormat::ThinkTags,
         sse({R"({"choices":[{"delta":{"content":"</think>ok"}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"f","arguments":"{}"}}]}}]})"}),
         {"BlockStart(Text)", R"(Delta(Text, "ok"))", R"(ToolCall("f", "{}", "k"))",
          "BlockEnd(Text)", done_m},
         "ok"},

        {"done_without_final_line_feed",
         llm::ReasoningFormat::None,
         "data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"k\",\"function\":{"
         "\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\ndata: [DONE]",
         {R"(ToolCall("f", "{}", "k"))", done_m},
         "ok"},

        {"clean_end_mid_line_discards_the_unfinished_line",
         llm::ReasoningFormat::None,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: "
         "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
         {"BlockStart(Text)", R"(Delta(Text, "a"))", "BlockEnd(Text)", done_m},
         "ok"},

        {"crlf_comments_events_and_data_without_space",
         llm::ReasoningFormat::None,
         ": keep-alive\r\nevent: message\r\nid: "
         "7\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
         "data: \r\n\r\ndata: not json\r\n\r\ndata: "
         "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n",
         {"BlockStart(Text)", R"(Delta(Text, "a"))", R"(Delta(Text, "b"))", "BlockEnd(Text)",
          done_m},
         "ok"},

        {"error_chunk_mid_stream",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":"partial"}}]})",
              R"({"error":{"message":"upstream overloaded","code":502}})",
              R"({"choices":[{"delta":{"content":"never"}}]})", "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "partial"))", R"(Error("upstream overloaded"))"},
         "upstream overloaded"},

        {"object_error_chunk",
         llm::ReasoningFormat::None,
         sse({R"({"object":"error","message":"bad model","type":"invalid_request_error"})"}),
         {R"(Error("bad model"))"},
         "bad model"},

        {"error_member_without_message",
         llm::ReasoningFormat::None,
         sse({R"({"error":{"code":500}})"}),
         {R"(Error("{\"code\":500}"))"},
         R"({"code":500})"},

        {"text_after_done_is_not_read",
         llm::ReasoningFormat::None,
         sse({"[DONE]", R"({"choices":[{"delta":{"content":"late"}}]})"}),
         {done_m},
         "ok"},

        {"multibyte_text",
         llm::ReasoningFormat::None,
         sse({R"({"choices":[{"delta":{"content":"é漢🙂"}}]})", "[DONE]"}),
         {"BlockStart(Text)", R"(Delta(Text, "é漢🙂"))", "BlockEnd(Text)", done_m},
         "ok"},
    };
}

}  // namespace kestrova::sdk
