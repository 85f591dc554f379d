#pragma once

// A scripted fake of the cloud service for the cloud clients' tests, on a LoopbackServer: it
// answers every endpoint the workspace tools use (channels, memory, standing orders, project
// lookup, whiteboard, task records) from a state the test sets and the requests change, and any
// request can be answered by a script instead (error statuses, odd bodies, stalls, redirects).
// Paths are matched segment by segment after decoding each, so an id encoded as one segment
// stays one segment. Every request is logged by the server (raw target, headers, body).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"

namespace kestrova::testing {

class FakeCloud {
  public:
    using Json = nlohmann::json;

    FakeCloud();
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }
    LoopbackServer& server() { return server_; }
    int port() const { return server_.port(); }
    std::string base_url() const { return server_.base_url(); }

    // Requests from now on only (the log of requests() starts here).
    void mark();
    std::vector<RecordedRequest> requests_since_mark() const;

    // Answers (method, raw path without the query) with the script, ahead of the state; a
    // sequence is consumed one per request, its last entry repeating. unscript_all() drops them.
    void script(const std::string& method, const std::string& raw_path, ScriptedResponse r);
    void script_sequence(const std::string& method, const std::string& raw_path,
                         std::vector<ScriptedResponse> rs);
    void unscript_all();

    // Clears the state below.
    void reset();

    // GET /api/v1/memory/agents/{id}: the record (404 when none).
    void set_agent(const std::string& id, Json record);
    // GET /api/v1/projects/lookup?workspace_path=: {"id": id} for that folder (404 otherwise).
    void set_project(const std::string& folder, Json id);
    // POST /api/v1/memory/projects/{project}/resolve: {"agent": agent}.
    void set_memory_agent(const std::string& project, Json agent);
    // GET /api/v1/memory/agents/{agent}/memories/{name} (404 when none); POST .../memories
    // stores the body under its "name" and answers {"created": true|false}.
    void set_memory(const std::string& agent, const std::string& name, Json record);
    std::optional<Json> memory(const std::string& agent, const std::string& name) const;
    // GET .../pins: {"cap": cap, "pins": pins} (cap left out when none); POST adds
    // {"id": "pin-N", "line", "expires_at"?, "live": true} after removing "evict"; DELETE
    // .../pins/{id} removes it (404 when none).
    void set_pins(const std::string& agent, std::vector<Json> pins, std::optional<Json> cap = 5);
    std::vector<Json> pins(const std::string& agent) const;

    // GET /api/v1/channels/inbox and /feed answer these arrays; POST .../messages and
    // .../messages/{id}/replies answer a record echoing the body with "id" (from 100 on), or
    // post_answer when set; PUT .../members and POST .../seen answer {}.
    void set_inbox(Json messages);
    void set_feed(Json messages);
    void set_post_answer(std::optional<Json> answer);

    // POST /api/v1/whiteboard/notes: note_answer when set, else {"author": the body's author,
    // "created_at": "2024-05-01T12:30:00Z"}.
    void set_note_answer(std::optional<Json> answer);

    // GET /api/v1/tasks, /api/v1/tasks/runs, /api/v1/tasks/runs/stats and
    // /api/v1/tasks/runs/{id}/events answer these values.
    void set_tasks(Json answer);
    void set_runs(Json answer);
    void set_stats(Json answer);
    void set_events(const std::string& run_id, Json answer);

  private:
    void handle(const httplib::Request& req, httplib::Response& res);

    LoopbackServer server_;
    std::size_t mark_ = 0;

    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::vector<ScriptedResponse>> scripts_;
    std::map<std::pair<std::string, std::string>, std::size_t> script_next_;
    std::map<std::string, Json> agents_;
    std::map<std::string, Json> projects_;
    std::map<std::string, Json> memory_agents_;
    std::map<std::pair<std::string, std::string>, Json> memories_;
    struct Door {
        std::vector<Json> pins;
        std::optional<Json> cap;
    };
    std::map<std::string, Door> doors_;
    std::uint64_t next_pin_ = 1;
    Json inbox_ = Json::array();
    Json feed_ = Json::array();
    std::optional<Json> post_answer_;
    std::int64_t next_message_ = 100;
    std::optional<Json> note_answer_;
    Json tasks_ = Json::array();
    Json runs_ = Json::array();
    Json stats_ = Json::array();
    std::map<std::string, Json> events_;
};

}  // namespace kestrova::testing
