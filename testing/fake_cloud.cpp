/*
 * Answers HTTP requests from maps and JSON values that a test fills in, changing some of them as
 * requests come in. Every request goes through handle, which first looks for a scripted response
 * by method and raw path, and otherwise splits the path into decoded segments and compares it with
 * the known endpoints, ending in a 404. The setters run on the test's side and the handler on the
 * server's, so both take the same mutex around the shared state. The log of requests belongs to
 * the server, and a stored index marks where a test wants to start reading it.
 */
#include "testing/fake_cloud.h"

#include "platform/url.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

// Starts at 1 to skip the leading slash and decodes after splitting, so "/a%2Fb/c" gives "a/b" and
// "c". A trailing slash adds an empty last segment, so such a path does not match the pattern
// without it.
std::vector<std::string> segments(std::string_view raw_path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= raw_path.size()) {
        std::size_t end = raw_path.find('/', start);
        if (end == std::string_view::npos) end = raw_path.size();
        out.push_back(platform::url::percent_decode(raw_path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// The value of one query pair, decoded ("+" as a space).
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    // The first pair with the name wins, and the name is compared undecoded. A pair without "="
    // counts as present with an empty value, unlike a missing one, which gives nullopt.
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            std::string v(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
            // Plus signs are replaced before percent decoding, so "a+b%2Bc" becomes "a b+c".
            // Decoding first would turn the encoded plus into a space as well.
            for (char& c : v) c = c == '+' ? ' ' : c;
            return platform::url::percent_decode(v);
        }
        start = end + 1;
    }
    return std::nullopt;
}

void json_reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void not_found(httplib::Response& res) {
    json_reply(res, 404, Json{{"detail", "Not Found"}});
}

}  // namespace

FakeCloud::FakeCloud() {
    server_.fallback(
        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

void FakeCloud::mark() {
    mark_ = server_.request_count();
}

std::vector<RecordedRequest> FakeCloud::requests_since_mark() const {
    auto all = server_.requests();
    // Nothing has arrived since the mark. Otherwise, with a mark at 3 and 5 logged requests, the
    // last two are returned.
    if (mark_ >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
}

void FakeCloud::script(const std::string& method, const std::string& raw_path, ScriptedResponse r) {
    // Takes no lock itself, because script_sequence locks the mutex and it is not recursive.
    script_sequence(method, raw_path, {std::move(r)});
}

void FakeCloud::script_sequence(const std::string& method, const std::string& raw_path,
                                std::vector<ScriptedResponse> rs) {
    std::lock_guard lock(mu_);
    // Replaces any earlier script for the key and starts again from its first entry. The path is
    // kept as sent, so the test must spell it with its percent encoding. An empty list counts as
    // no script, and the request is answered from the state.
    scripts_[{method, raw_path}] = std::move(rs);
    script_next_[{method, raw_path}] = 0;
}

void FakeCloud::unscript_all() {
    std::lock_guard lock(mu_);
    scripts_.clear();
    script_next_.clear();
}

// Scripts, the mark and the two id counters are left alone, so pins and messages created after a
// reset get higher ids than those before it.
void FakeCloud::reset() {
    std::lock_guard lock(mu_);
    agents_.clear();
    projects_.clear();
    memory_agents_.clear();
    memories_.clear();
    doors_.clear();
    inbox_ = Json::array();
    feed_ = Json::array();
    post_answer_.reset();
    note_answer_.reset();
    tasks_ = Json::array();
    runs_ = Json::array();
    stats_ = Json::array();
    events_.clear();
}

void FakeCloud::set_agent(const std::string& id, Json record) {
    std::lock_guard lock(mu_);
    agents_[id] = std::move(record);
}

void FakeCloud::set_project(const std::string& folder, Json id) {
    std::lock_guard lock(mu_);
    projects_[folder] = std::move(id);
}

void FakeCloud::set_memory_agent(const std::string& project, Json agent) {
    std::lock_guard lock(mu_);
    memory_agents_[project] = std::move(agent);
}

void FakeCloud::set_memory(const std::string& agent, const std::string& name, Json record) {
    std::lock_guard lock(mu_);
    memories_[{agent, name}] = std::move(record);
}

std::optional<Json> FakeCloud::memory(const std::string& agent, const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = memories_.find({agent, name});
    if (it == memories_.end()) return std::nullopt;
    return it->second;
}

void FakeCloud::set_pins(const std::string& agent, std::vector<Json> pins,
                         std::optional<Json> cap) {
    std::lock_guard lock(mu_);
    // Replaces the pins and the cap together. Even an empty list creates the entry, and with it
    // the agent's pins endpoint answers 200 instead of 404.
    doors_[agent] = Door{std::move(pins), std::move(cap)};
}

std::vector<Json> FakeCloud::pins(const std::string& agent) const {
    std::lock_guard lock(mu_);
    auto it = doors_.find(agent);
    // An agent never set up and one without pins both give an empty list here, though over HTTP
    // the first is a 404.
    return it == doors_.end() ? std::vector<Json>{} : it->second.pins;
}

void FakeCloud::set_inbox(Json messages) {
    std::lock_guard lock(mu_);
    inbox_ = std::move(messages);
}

void FakeCloud::set_feed(Json messages) {
    std::lock_guard lock(mu_);
    feed_ = std::move(messages);
}

void FakeCloud::set_post_answer(std::optional<Json> answer) {
    std::lock_guard lock(mu_);
    post_answer_ = std::move(answer);
}

void FakeCloud::set_note_answer(std::optional<Json> answer) {
    std::lock_guard lock(mu_);
    note_answer_ = std::move(answer);
}

void FakeCloud::set_tasks(Json answer) {
    std::lock_guard lock(mu_);
    tasks_ = std::move(answer);
}

void FakeCloud::set_runs(Json answer) {
    std::lock_guard lock(mu_);
    runs_ = std::move(answer);
}

void FakeCloud::set_stats(Json answer) {
    std::lock_guard lock(mu_);
    stats_ = std::move(answer);
}

void FakeCloud::set_events(const std::string& run_id, Json answer) {
    std::lock_guard lock(mu_);
    events_[run_id] = std::move(answer);
}

void FakeCloud::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& target = req.target;
    const auto q = target.find('?');
    const std::string raw_path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);

    // The scripted response is copied out under a short lock and applied after it is released, so
    // a script that stalls does not hold up other requests or the test's setters.
    std::optional<ScriptedResponse> scripted;
    {
        std::lock_guard lock(mu_);
        auto it = scripts_.find({req.method, raw_path});
        if (it != scripts_.end() && !it->second.empty()) {
            std::size_t& next = script_next_[{req.method, raw_path}];
            // Stays on the last entry once the list is used up: with two entries, requests 1, 2
            // and 3 get entries 0, 1 and 1.
            scripted = it->second[std::min(next, it->second.size() - 1)];
            ++next;
        }
    }
    if (scripted) {
        server_.apply(*scripted, res);
        return;
    }

    const auto seg = segments(raw_path);
    const std::string& m = req.method;
    // Does not throw on bad input: an empty or malformed body becomes a discarded value, which is
    // no object.
    auto body = Json::parse(req.body, nullptr, false);
    // Lengths must be equal, so "/api/v1/tasks" never matches the pattern for its runs. "*" stands
    // for exactly one segment, whatever it holds, and the branches then read it from seg by its
    // position.
    auto is = [&](std::initializer_list<const char*> want) {
        if (seg.size() != want.size()) return false;
        std::size_t i = 0;
        for (const char* w : want) {
            if (std::string_view(w) != "*" && seg[i] != w) return false;
            ++i;
        }
        return true;
    };

    // Held until the reply is built, so a request's reads and changes happen as one step. Code
    // below must use the members directly: calling a public setter or getter that locks would
    // deadlock.
    std::lock_guard lock(mu_);
    // Task records.
    if (m == "GET" && is({"api", "v1", "tasks"})) return json_reply(res, 200, tasks_);
    if (m == "GET" && is({"api", "v1", "tasks", "runs"})) return json_reply(res, 200, runs_);
    if (m == "GET" && is({"api", "v1", "tasks", "runs", "stats"})) {
        return json_reply(res, 200, stats_);
    }
    if (m == "GET" && is({"api", "v1", "tasks", "runs", "*", "events"})) {
        auto it = events_.find(seg[4]);
        // A run without events set is a 404, while the task, run and stats lists above answer 200
        // with an empty array by default.
        if (it == events_.end()) return not_found(res);
        return json_reply(res, 200, it->second);
    }
    // Channels.
    if (m == "GET" && is({"api", "v1", "channels", "inbox"})) return json_reply(res, 200, inbox_);
    if (m == "GET" && is({"api", "v1", "channels", "feed"})) return json_reply(res, 200, feed_);
    if (m == "PUT" && is({"api", "v1", "channels", "members"})) {
        return json_reply(res, 200, Json::object());
    }
    if (m == "POST" && is({"api", "v1", "channels", "seen"})) {
        return json_reply(res, 200, Json::object());
    }
    if (m == "POST" && (is({"api", "v1", "channels", "messages"}) ||
                        is({"api", "v1", "channels", "messages", "*", "replies"}))) {
        // A fixed answer returns before the counter is touched, so it uses up no message id.
        if (post_answer_) return json_reply(res, 200, *post_answer_);
        Json record = body.is_object() ? body : Json::object();
        // Written after the body is copied, so the server's id replaces one the client sent. The
        // record is only returned, not stored: inbox and feed show what the test set.
        record["id"] = next_message_++;
        // Six segments mean the replies form: a post to /api/v1/channels/messages/100/replies gets
        // reply_to 100 as a number.
        if (seg.size() == 6) record["reply_to"] = std::stoll(seg[4]);
        return json_reply(res, 200, record);
    }
    // Projects and memory.
    if (m == "GET" && is({"api", "v1", "projects", "lookup"})) {
        auto folder = query_value(query, "workspace_path");
        // A request without workspace_path takes the same 404 as an unknown folder.
        auto it = folder ? projects_.find(*folder) : projects_.end();
        if (it == projects_.end()) return not_found(res);
        return json_reply(res, 200, Json{{"id", it->second}});
    }
    if (m == "POST" && is({"api", "v1", "memory", "projects", "*", "resolve"})) {
        auto it = memory_agents_.find(seg[4]);
        // A project without a memory agent is a normal answer here, 200 with an empty object, not
        // a 404.
        if (it == memory_agents_.end()) return json_reply(res, 200, Json::object());
        return json_reply(res, 200, Json{{"agent", it->second}});
    }
    if (m == "GET" && is({"api", "v1", "memory", "agents", "*"})) {
        auto it = agents_.find(seg[4]);
        if (it == agents_.end()) return not_found(res);
        return json_reply(res, 200, it->second);
    }
    if (m == "GET" && is({"api", "v1", "memory", "agents", "*", "memories", "*"})) {
        auto it = memories_.find({seg[4], seg[6]});
        if (it == memories_.end()) return not_found(res);
        return json_reply(res, 200, it->second);
    }
    if (m == "POST" && is({"api", "v1", "memory", "agents", "*", "memories"})) {
        const std::string name = body.value("name", "");
        // Has to be checked before the store below, which would make the name exist in every case.
        // A second post under the same name overwrites the record and answers false.
        const bool created = !memories_.contains({seg[4], name});
        memories_[{seg[4], name}] = body;
        return json_reply(res, 200, Json{{"created", created}});
    }
    // The method is left open here: six segments address the list and seven a single pin. An agent
    // without an entry gets 404 for any method, and a pair not handled inside, such as GET on a
    // single pin, falls through to the last 404.
    if (is({"api", "v1", "memory", "agents", "*", "pins"}) ||
        is({"api", "v1", "memory", "agents", "*", "pins", "*"})) {
        auto door = doors_.find(seg[4]);
        if (door == doors_.end()) return not_found(res);
        auto& pins = door->second.pins;
        if (m == "GET" && seg.size() == 6) {
            Json answer = {{"pins", pins}};
            // The cap is only reported; adding a pin does not compare the count with it.
            if (door->second.cap) answer["cap"] = *door->second.cap;
            return json_reply(res, 200, answer);
        }
        if (m == "POST" && seg.size() == 6) {
            // The old pin goes before the new one is added. An id that matches nothing removes
            // nothing, and the new pin is still added.
            if (body.contains("evict")) {
                std::erase_if(pins,
                              [&](const Json& p) { return p.value("id", "") == body["evict"]; });
            }
            // The counter is shared by all agents, so generated ids do not repeat between them.
            Json pin = {{"id", "pin-" + std::to_string(next_pin_++)},
                        {"line", body.value("line", "")},
                        {"live", true}};
            if (body.contains("expires_at")) pin["expires_at"] = body["expires_at"];
            pins.push_back(pin);
            return json_reply(res, 200, pin);
        }
        if (m == "DELETE" && seg.size() == 7) {
            const auto before = pins.size();
            std::erase_if(pins, [&](const Json& p) { return p.value("id", "") == seg[6]; });
            // An unchanged count means that no pin had this id. A successful removal answers 204
            // without a body.
            if (pins.size() == before) return not_found(res);
            res.status = 204;
            return;
        }
    }
    // Whiteboard.
    if (m == "POST" && is({"api", "v1", "whiteboard", "notes"})) {
        if (note_answer_) return json_reply(res, 200, *note_answer_);
        // The time is fixed, so a test can compare the whole answer.
        return json_reply(
            res, 200,
            Json{{"author", body.value("author", "")}, {"created_at", "2024-05-01T12:30:00Z"}});
    }
    not_found(res);
}

}  // namespace kestrova::testing
