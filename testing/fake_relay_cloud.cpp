/*
 * Serves scripted agent runs, tool results and memory operations over HTTP. A run is a list of
 * CloudStep values that serve_run plays into a chunked event stream; a step may wait for a result
 * that arrives on another connection through serve_tool_result. `mu_` guards the scripts, counters
 * and results shared by the request handlers and the test, and `cv_` wakes waiting runs. reset()
 * readies the object for the next test by raising `generation_`, which ends waits begun earlier,
 * and by hiding the requests logged so far.
 */
#include "testing/fake_relay_cloud.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

namespace kestrova::testing {

// The kind is set last, so it wins over an "event" key already in `fields`. A null `fields`
// becomes an object through the assignment.
nlohmann::json event_json(std::string_view kind, nlohmann::json fields) {
    fields["event"] = kind;
    return fields;
}

// Without a stream type the key is left out entirely, not sent as null.
CloudStep delta(const std::string& text, std::optional<std::string> stream_type) {
    if (stream_type)
        return CloudStep::event(
            event_json("delta", {{"stream_type", *stream_type}, {"content", text}}));
    return CloudStep::event(event_json("delta", {{"content", text}}));
}

CloudStep usage(int input_tokens, int output_tokens) {
    return CloudStep::event(
        event_json("usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}));
}

CloudStep complete() {
    return CloudStep::event(event_json("run_complete"));
}

CloudStep tool_start(const std::string& id, const std::string& name, nlohmann::json input,
                     std::optional<std::string> ran_on) {
    nlohmann::json e =
        event_json("tool_start", {{"tool_id", id}, {"name", name}, {"input", std::move(input)}});
    if (ran_on) e["ran_on"] = *ran_on;
    return CloudStep::event(e);
}

CloudStep CloudStep::event(const nlohmann::json& event) {
    // dump() without indentation stays on one line and escapes line breaks within strings, so the
    // blank line added here is the only one and marks the end of the event.
    return raw("data: " + event.dump() + "\n\n");
}

// Sends the bytes as given, with no framing added, so half an event or malformed data can be
// scripted too.
CloudStep CloudStep::raw(std::string bytes) {
    CloudStep s;
    s.kind = Kind::Send;
    s.bytes = std::move(bytes);
    return s;
}

CloudStep CloudStep::pause(std::chrono::milliseconds d) {
    CloudStep s;
    s.kind = Kind::Pause;
    s.duration = d;
    return s;
}

// `duration` serves as the timeout here. When it runs out with no matching result, serve_run drops
// the connection.
CloudStep CloudStep::await_tool_result(std::string tool_id, std::chrono::milliseconds timeout) {
    CloudStep s;
    s.kind = Kind::AwaitToolResult;
    s.tool_id = std::move(tool_id);
    s.duration = timeout;
    return s;
}

// Unlike a pause, a silence is waited out in keep_silent, so end_silences() and reset() can cut it
// short, and the connection is then dropped.
CloudStep CloudStep::silence(std::chrono::milliseconds d) {
    CloudStep s;
    s.kind = Kind::Silence;
    s.duration = d;
    return s;
}

RunScript RunScript::stream(std::vector<CloudStep> steps) {
    RunScript r;
    r.steps = std::move(steps);
    return r;
}

// `status` has to be something other than 200: serve_run sends `body` only then, and plays the
// steps otherwise.
RunScript RunScript::refuse(int status, std::string body, std::string content_type) {
    RunScript r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

RunScript RunScript::redirect(int status, const std::string& location) {
    RunScript r;
    r.status = status;
    r.body = "moved";
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", location);
    return r;
}

FakeRelayCloud::FakeRelayCloud() {
    tool_result_answer_ = ScriptedResponse::json(200, "{}");
    server_.route("POST", kRunStream, [this](const httplib::Request& req, httplib::Response& res) {
        serve_run(req, res);
    });
    server_.route("POST", kToolResult, [this](const httplib::Request& req, httplib::Response& res) {
        serve_tool_result(req, res);
    });
}

FakeRelayCloud& FakeRelayCloud::shared() {
    // The static is initialised once, even if several threads arrive together. The server starts
    // before the variable is set because the base URL is taken from the running server.
    static FakeRelayCloud* cloud = [] {
        auto* c =
            new FakeRelayCloud();  // lives as long as the process: requests may still be ending
        if (!c->start()) std::abort();
        ::setenv("KESTROVA_RUN_API_URL", c->base_url().c_str(), 1);
        return c;
    }();
    return *cloud;
}

FakeRelayCloud::~FakeRelayCloud() {
    {
        std::lock_guard lock(mu_);
        // Raised under the lock so that a waiting handler cannot miss it between checking its
        // condition and going to sleep. The waits are ended before the server is stopped, so that
        // handlers are not still sitting in them.
        ++generation_;
    }
    cv_.notify_all();
    server_.stop();
}

void FakeRelayCloud::script_runs(std::vector<RunScript> scripts) {
    std::lock_guard lock(mu_);
    scripts_ = std::move(scripts);
    // The next run gets the first script again. Runs already under way keep the copy they took.
    runs_served_ = 0;
}

void FakeRelayCloud::answer_tool_results(ScriptedResponse response) {
    std::lock_guard lock(mu_);
    tool_result_answer_ = std::move(response);
}

void FakeRelayCloud::answer_memory(const std::string& agent_name, const std::string& operation,
                                   std::vector<ScriptedResponse> responses) {
    // The server routes by the decoded path, in which the encoded name reads as it was given.
    const std::string path = "/api/v1/memory/agents/" + agent_name + "/" + operation;
    {
        std::lock_guard lock(mu_);
        // Answering the same operation again replaces its list and starts counting from 0.
        memory_[path] = {std::move(responses), 0};
    }
    // The handler looks its answers up on each request instead of capturing them, so after reset()
    // the route still exists but gives the 404 below.
    server_.route("POST", path, [this, path](const httplib::Request&, httplib::Response& res) {
        std::optional<ScriptedResponse> answer;
        {
            std::lock_guard lock(mu_);
            auto it = memory_.find(path);
            if (it != memory_.end() && !it->second.first.empty()) {
                auto& [list, served] = it->second;
                // The last answer repeats: with two in the list, requests one, two and three get
                // entries 0, 1 and 1. It is copied so that it can be applied without holding the
                // lock.
                answer = list[std::min(served, list.size() - 1)];
                ++served;
            }
        }
        if (!answer) {
            res.status = 404;
            res.set_content("no route", "text/plain");
            return;
        }
        server_.apply(*answer, res);
    });
}

void FakeRelayCloud::reset() {
    std::lock_guard lock(mu_);
    ++generation_;
    scripts_.clear();
    runs_served_ = 0;
    tool_result_answer_ = ScriptedResponse::json(200, "{}");
    tool_results_.clear();
    memory_.clear();
    // The server's log is left as it is and only skipped over: after 5 requests the base is 5, and
    // requests() starts from the sixth.
    log_base_ = server_.request_count();
    cv_.notify_all();
}

std::vector<RecordedRequest> FakeRelayCloud::requests() const {
    auto all = server_.requests();
    std::size_t base;
    {
        std::lock_guard lock(mu_);
        // The log was copied before the lock was taken, so a reset() in between can leave a base
        // beyond its end; the limit turns that into an empty result.
        base = std::min(log_base_, all.size());
    }
    return std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
}

std::vector<RecordedRequest> FakeRelayCloud::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

bool FakeRelayCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::size_t base;
    {
        std::lock_guard lock(mu_);
        base = log_base_;
    }
    // `n` counts from the last reset(): with a base of 5, waiting for 2 means waiting for 7 in
    // all. The lock is released first so that handlers can carry on meanwhile.
    return server_.wait_for_requests(base + n, timeout);
}

std::vector<nlohmann::json> FakeRelayCloud::tool_results() const {
    std::lock_guard lock(mu_);
    return tool_results_;
}

bool FakeRelayCloud::await_tool_result(const std::string& tool_id,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const std::size_t generation = generation_;
    // The condition is checked before sleeping, so a result that came in earlier counts at once.
    // Results are not used up: a second wait for the same id matches the old one. A new generation
    // or a stopping server also ends the wait with true, and the run then moves on to its next
    // step.
    return cv_.wait_for(lock, timeout, [&] {
        if (generation_ != generation || server_.stopping()) return true;
        // Bodies that failed to parse are stored too, and value() throws on anything but an
        // object, hence the is_object() test.
        return std::any_of(tool_results_.begin(), tool_results_.end(), [&](const auto& r) {
            return r.is_object() && r.value("tool_id", std::string()) == tool_id;
        });
    });
}

bool FakeRelayCloud::keep_silent(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    const std::size_t generation = generation_;
    // Comparing with the count at the start means end_silences() ends the silences already running
    // and leaves later ones alone.
    const std::size_t released = released_;
    // Polled, so that a server that stops is noticed too (it does not notify this cv).
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (generation_ != generation || released_ != released || server_.stopping()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

void FakeRelayCloud::end_silences() {
    {
        std::lock_guard lock(mu_);
        ++released_;
    }
    cv_.notify_all();
}

void FakeRelayCloud::serve_tool_result(const httplib::Request& req, httplib::Response& res) {
    ScriptedResponse answer;
    {
        std::lock_guard lock(mu_);
        // With exceptions turned off, a body that is not JSON is stored as a discarded value
        // instead of throwing in the handler.
        tool_results_.push_back(nlohmann::json::parse(req.body, nullptr, false));
        answer = tool_result_answer_;
    }
    // The result is stored and the waiting run woken before this request gets its own answer, so
    // the run may continue while that answer is still delayed.
    cv_.notify_all();
    server_.apply(answer, res);
}

void FakeRelayCloud::serve_run(const httplib::Request&, httplib::Response& res) {
    RunScript script;
    {
        std::lock_guard lock(mu_);
        if (scripts_.empty()) {
            res.status = 500;
            res.set_content(R"({"error":"no run scripted"})", "application/json");
            return;
        }
        // Copied under the lock, since script_runs() or reset() may replace the list while this
        // run plays. Runs beyond the end of the list repeat the last script.
        script = scripts_[std::min(runs_served_, scripts_.size() - 1)];
        ++runs_served_;
    }
    if (script.delay.count() > 0 && !server_.sleep_unless_stopped(script.delay)) {
        res.status = 503;
        return;
    }
    // Set ahead of the status check so that refusals carry them too; a redirect gets its Location
    // header this way.
    for (const auto& [k, v] : script.headers) res.set_header(k, v);
    if (script.status != 200) {
        res.status = script.status;
        res.set_content(script.body, script.content_type.c_str());
        return;
    }
    res.status = 200;
    // The provider is called again and again after serve_run has returned, so the steps and the
    // position live on the heap, shared by the copies of the lambda.
    auto steps = std::make_shared<std::vector<CloudStep>>(std::move(script.steps));
    auto index = std::make_shared<std::size_t>(0);
    const bool close_abruptly = script.close_abruptly;
    res.set_chunked_content_provider("text/event-stream", [this, steps, index, close_abruptly](
                                                              std::size_t,
                                                              httplib::DataSink& sink) {
        while (*index < steps->size()) {
            // The position moves on before the step is played, so the next call starts at the
            // following one. For send, pause, send there are three calls: the first sends, the
            // second pauses and sends, the third finds no steps and ends the stream.
            const CloudStep& step = (*steps)[(*index)++];
            switch (step.kind) {
                case CloudStep::Kind::Send:
                    if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size()))
                        return false;
                    // One piece per call, so that what was written goes out before the next.
                    return true;
                case CloudStep::Kind::Pause:
                    if (!server_.sleep_unless_stopped(step.duration)) return false;
                    break;
                case CloudStep::Kind::Silence:
                    if (!keep_silent(step.duration)) return false;
                    break;
                case CloudStep::Kind::AwaitToolResult:
                    if (!await_tool_result(step.tool_id, step.duration)) return false;
                    break;
            }
        }
        // Returning false without done() drops the connection with no final chunk, which the
        // client sees as a stream cut off midway; done() ends the body properly.
        if (close_abruptly) return false;
        sink.done();
        return true;
    });
}

}  // namespace kestrova::testing
