/*
 * Builds canned chat replies and serves them on one route. The static helpers work in layers:
 * text_chunk, text_stream and tool_call_stream make JSON payloads, events frames such payloads as
 * server-sent events, and stream_body, cut_stream and plain_body take a body that is already
 * written out. The finished replies go to reply_with, which scripts them on the wrapped server.
 */
#include "testing/fake_openai_server.h"

#include <nlohmann/json.hpp>

namespace kestrova::testing {

FakeOpenAiServer::FakeOpenAiServer() {
    // A test that scripts no reply gets this 500 with a telling body.
    server_.respond("POST", "/v1/chat/completions",
                    ScriptedResponse::json(500, R"({"error":"no reply scripted"})"));
}

void FakeOpenAiServer::reply_with(std::vector<ScriptedResponse> replies) {
    server_.respond_sequence("POST", "/v1/chat/completions", std::move(replies));
}

ScriptedResponse FakeOpenAiServer::events(const std::vector<std::string>& payloads,
                                          std::chrono::milliseconds delay) {
    std::vector<Chunk> chunks;
    // The blank line ends an event, so the payload `[DONE]` goes out as `data: [DONE]` and an
    // empty line. A payload must hold no line break of its own, or the event would be split.
    for (const std::string& p : payloads) chunks.push_back({"data: " + p + "\n\n", delay});
    return ScriptedResponse::stream(std::move(chunks));
}

ScriptedResponse FakeOpenAiServer::stream_body(const std::string& body, std::size_t chunk_size,
                                               std::chrono::milliseconds delay) {
    std::vector<Chunk> chunks;
    // A 10-byte body with a `chunk_size` of 4 goes out as 4, 4 and 2 bytes, cut without regard to
    // lines or characters. An empty body yields no chunks.
    if (chunk_size == 0) chunk_size = body.size() == 0 ? 1 : body.size();
    for (std::size_t i = 0; i < body.size(); i += chunk_size)
        chunks.push_back({body.substr(i, chunk_size), delay});
    return ScriptedResponse::stream(std::move(chunks));
}

ScriptedResponse FakeOpenAiServer::cut_stream(const std::string& body, std::size_t chunk_size) {
    ScriptedResponse r = stream_body(body, chunk_size);
    r.close_abruptly = true;
    return r;
}

ScriptedResponse FakeOpenAiServer::plain_body(const std::string& body) {
    return ScriptedResponse::text(200, body, "text/event-stream");
}

ScriptedResponse FakeOpenAiServer::completion(int status, const std::string& json_body) {
    return ScriptedResponse::json(status, json_body);
}

ScriptedResponse FakeOpenAiServer::error(int status, const std::string& body,
                                         const std::string& content_type) {
    return ScriptedResponse::text(status, body, content_type);
}

std::string FakeOpenAiServer::text_chunk(const std::string& text) {
    using nlohmann::json;
    // dump() throws on text that is not valid UTF-8, so a character split between two chunks has
    // to come from stream_body instead.
    return json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}})}}
        .dump();
}

std::vector<std::string> FakeOpenAiServer::text_stream(const std::vector<std::string>& pieces,
                                                       int prompt_tokens, int completion_tokens) {
    using nlohmann::json;
    std::vector<std::string> out;
    for (const auto& piece : pieces) out.push_back(text_chunk(piece));
    out.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    // The usage chunk carries an empty `choices` list, so a reader must not count on a first
    // choice. With `prompt_tokens` at 0, `completion_tokens` is dropped too.
    if (prompt_tokens > 0) {
        out.push_back(json{{"choices", json::array()},
                           {"usage",
                            {{"prompt_tokens", prompt_tokens},
                             {"completion_tokens", completion_tokens},
                             {"total_tokens", prompt_tokens + completion_tokens}}}}
                          .dump());
    }
    out.push_back("[DONE]");
    return out;
}

std::vector<std::string> FakeOpenAiServer::tool_call_stream(const std::string& id,
                                                            const std::string& name,
                                                            const std::string& args) {
    using nlohmann::json;
    // `args` goes in as a string, escaped but not parsed, so malformed arguments can be sent as
    // well.
    json call = {{"index", 0},
                 {"id", id},
                 {"type", "function"},
                 {"function", {{"name", name}, {"arguments", args}}}};
    return {
        json{{"choices", json::array({json{{"index", 0},
                                           {"delta", json{{"tool_calls", json::array({call})}}}}})}}
            .dump(),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        "[DONE]",
    };
}

}  // namespace kestrova::testing
