#pragma once

// A scripted cloud service on loopback for the relay lane and the agent memory: the run stream
// answers each run request from a script (events, raw bytes, pauses, waits for a tool result,
// silence, refusals, redirects), tool results are recorded as they are posted, and the memory's
// dress and sleep endpoints answer per agent. Every request is logged.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"

namespace kestrova::testing {

// One step of a scripted run stream.
struct CloudStep {
    enum class Kind { Send, Pause, AwaitToolResult, Silence };
    Kind kind = Kind::Send;
    std::string bytes;                      // Send
    std::chrono::milliseconds duration{0};  // Pause, Silence, AwaitToolResult (its time-out)
    std::string tool_id;                    // AwaitToolResult

    // "data: {event}\n\n"
    static CloudStep event(const nlohmann::json& event);
    // The bytes as they are, for malformed lines and lines split across pieces.
    static CloudStep raw(std::string bytes);
    static CloudStep pause(std::chrono::milliseconds d);
    // Holds the stream until a tool result for `tool_id` was posted (at most `timeout`).
    static CloudStep await_tool_result(
        std::string tool_id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends nothing for `d` (the stream stays open), or until the server stops.
    static CloudStep silence(std::chrono::milliseconds d = std::chrono::seconds(30));
};

// Run events as the cloud streams them, for scripts.
// `fields` with "event": `kind`.
nlohmann::json event_json(std::string_view kind, nlohmann::json fields = nlohmann::json::object());
// A piece of the model's text; with a stream type when `stream_type` is given.
CloudStep delta(const std::string& text, std::optional<std::string> stream_type = std::nullopt);
CloudStep usage(int input_tokens, int output_tokens);
CloudStep complete();
// A tool call started; `ran_on` says where the cloud ran it.
CloudStep tool_start(const std::string& id, const std::string& name, nlohmann::json input,
                     std::optional<std::string> ran_on = std::nullopt);

struct RunScript {
    // A status other than 200 answers with `body` (of `content_type`) and no stream.
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    HeaderList headers;
    // Waited before anything of the answer is sent, headers included.
    std::chrono::milliseconds delay{0};
    std::vector<CloudStep> steps;
    // After the steps, drop the connection without ending the chunked body.
    bool close_abruptly = false;

    static RunScript stream(std::vector<CloudStep> steps);
    static RunScript refuse(int status, std::string body,
                            std::string content_type = "application/json");
    static RunScript redirect(int status, const std::string& location);
};

class FakeRelayCloud {
  public:
    static constexpr const char* kRunStream = "/api/v1/rozoda-tasks/run/stream";
    static constexpr const char* kToolResult = "/api/v1/rozoda-tasks/tool_result";

    FakeRelayCloud();
    ~FakeRelayCloud();

    // The process's one fake cloud, started on first use, with KESTROVA_RUN_API_URL pointing at
    // it. The program reads that variable once, on its first cloud request, so a test calls this
    // before anything talks to the cloud (and may check the base it got).
    static FakeRelayCloud& shared();
    FakeRelayCloud(const FakeRelayCloud&) = delete;
    FakeRelayCloud& operator=(const FakeRelayCloud&) = delete;

    bool start() { return server_.start(); }
    void stop() { server_.stop(); }
    std::string base_url() const { return server_.base_url(); }

    // The n-th run request gets the n-th script; the last one repeats.
    void script_runs(std::vector<RunScript> scripts);
    void script_run(RunScript script) { script_runs({std::move(script)}); }
    // What the tool-result endpoint answers (200 "{}" unless set); its delay holds the post.
    void answer_tool_results(ScriptedResponse response);
    // The answers of one agent's dress or "sleep/run" endpoint; the n-th request gets the n-th.
    void answer_memory(const std::string& agent_name, const std::string& operation,
                       std::vector<ScriptedResponse> responses);

    // Forgets scripts, answers and the request log, and ends the silences of earlier streams.
    void reset();
    // Silent streams drop their connections now. The server's workers are few and a silent
    // stream holds one even after its client left, so whoever stopped a silent turn frees it
    // here (reset() does too).
    void end_silences();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // The parsed bodies of the tool results posted so far, in arrival order.
    std::vector<nlohmann::json> tool_results() const;
    // Waits until n requests arrived since the last reset (false on time-out).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    LoopbackServer& server() { return server_; }

  private:
    void serve_run(const httplib::Request& req, httplib::Response& res);
    void serve_tool_result(const httplib::Request& req, httplib::Response& res);
    bool await_tool_result(const std::string& tool_id, std::chrono::milliseconds timeout);
    // False when the silence was ended early (reset, end_silences, the server stopping).
    bool keep_silent(std::chrono::milliseconds d);

    LoopbackServer server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RunScript> scripts_;
    std::size_t runs_served_ = 0;
    ScriptedResponse tool_result_answer_;
    std::vector<nlohmann::json> tool_results_;
    std::size_t generation_ = 0;  // bumped by reset(); ends waits of earlier scripts
    std::size_t released_ = 0;    // bumped by end_silences()
    std::size_t log_base_ = 0;    // requests logged before the last reset
    // Memory answers by decoded path, each with the number of requests it has served.
    std::map<std::string, std::pair<std::vector<ScriptedResponse>, std::size_t>> memory_;
};

}  // namespace kestrova::testing
