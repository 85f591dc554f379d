#include "testing/fake_openai_server.h"

namespace kestrova_testing {

FakeOpenAiServer::FakeOpenAiServer() {
    server_.respond("POST", "/v1/chat/completions",
                    ScriptedResponse::json(500, R"({"error":"no reply scripted"})"));
}

void FakeOpenAiServer::reply_with(std::vector<ScriptedResponse> replies) {
    server_.respond_sequence("POST", "/v1/chat/completions", std::move(replies));
}

ScriptedResponse FakeOpenAiServer::events(const std::vector<std::string>& payloads,
                                          std::chrono::milliseconds delay) {
    std::vector<Chunk> chunks;
    for (const std::string& p : payloads) chunks.push_back({"data: " + p + "\n\n", delay});
    return ScriptedResponse::stream(std::move(chunks));
}

ScriptedResponse FakeOpenAiServer::stream_body(const std::string& body, std::size_t chunk_size,
                                               std::chrono::milliseconds delay) {
    std::vector<Chunk> chunks;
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

}  // namespace kestrova_testing
