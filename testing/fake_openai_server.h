#pragma once

// A scripted OpenAI-compatible chat endpoint on loopback, for tests of anything that talks to
// a model: it answers POST {base}/chat/completions from a script (status, headers, a body cut
// into chunks with delays, a connection dropped mid-stream) and records every request's headers
// and body.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace kestrova::testing {

class FakeOpenAiServer {
  public:
    // Replies are served at "/v1/chat/completions"; base_url() ends in "/v1".
    FakeOpenAiServer();

    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    // "http://127.0.0.1:<port>/v1", ready to be a provider's base URL.
    std::string base_url() const { return server_.base_url() + "/v1"; }

    // The n-th request gets the n-th reply; the last one repeats.
    void reply_with(std::vector<ScriptedResponse> replies);
    void reply_with(ScriptedResponse reply) {
        reply_with(std::vector<ScriptedResponse>{std::move(reply)});
    }

    // A 200 event stream whose body is `payloads`, each as "data: {payload}\n\n", one chunk each,
    // every chunk after `delay`.
    static ScriptedResponse events(const std::vector<std::string>& payloads,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // A 200 event stream of the raw `body`, cut into chunks of `chunk_size` bytes (0: one chunk).
    static ScriptedResponse stream_body(const std::string& body, std::size_t chunk_size = 0,
                                        std::chrono::milliseconds delay = std::chrono::milliseconds{
                                            0});
    // As stream_body, then the connection is dropped without ending the chunked body.
    static ScriptedResponse cut_stream(const std::string& body, std::size_t chunk_size = 0);
    // A 200 event stream with a Content-Length (not chunked): the body simply ends where it ends.
    static ScriptedResponse plain_body(const std::string& body);
    // A non-streamed reply.
    static ScriptedResponse completion(int status, const std::string& json_body);
    // A refusal with `body` of `content_type`.
    static ScriptedResponse error(int status, const std::string& body,
                                  const std::string& content_type = "application/json");

    // Payloads for `events`, as an OpenAI-compatible server streams them.
    // One chunk whose delta is the text `text`.
    static std::string text_chunk(const std::string& text);
    // The texts in `pieces` one chunk each, a "stop" chunk, a usage chunk when `prompt_tokens` is
    // above 0, then "[DONE]".
    static std::vector<std::string> text_stream(const std::vector<std::string>& pieces,
                                                int prompt_tokens = 0, int completion_tokens = 0);
    // One call of the tool `name` with the arguments text `args` in one chunk, a "tool_calls"
    // chunk, then "[DONE]".
    static std::vector<std::string> tool_call_stream(const std::string& id, const std::string& name,
                                                     const std::string& args);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    LoopbackServer& server() { return server_; }

  private:
    LoopbackServer server_;
};

}  // namespace kestrova::testing
