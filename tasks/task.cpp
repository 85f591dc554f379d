#include "tasks/task.h"

#include <array>

#include "tasks/json_read.h"

namespace kestrova_tasks::task {

using namespace json_read;

namespace {

// Required keys of a record, ticked off as they are met; the first one left is reported.
template <std::size_t N>
class Required {
  public:
    explicit Required(std::array<std::string_view, N> keys) : keys_(keys) {}
    void seen(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys_[i] == key) seen_[i] = true;
        }
    }
    Outcome first_missing() const {
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen_[i]) return missing_field(keys_[i]);
        }
        return std::nullopt;
    }

  private:
    std::array<std::string_view, N> keys_;
    std::array<bool, N> seen_{};
};

template <class T>
Outcome read_record(const Json& v, T& out) {
    auto r = T::read(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
}

template <class T>
Outcome read_opt_record(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value;
    if (auto e = read_record(v, value)) return e;
    out = std::move(value);
    return std::nullopt;
}

template <class T>
std::expected<T, std::string> finish(Outcome failure, T value) {
    if (failure) return std::unexpected(*failure);
    return value;
}

void put_opt(Json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

void put_opt(Json& j, const char* key, const std::optional<DateTime>& v) {
    if (v) j[key] = v->to_rfc3339();
}

}  // namespace

std::expected<std::vector<TriggerSpec>, std::string> read_triggers(const Json& json) {
    if (!json.is_array()) return std::unexpected(invalid_type(json, "a sequence"));
    std::vector<TriggerSpec> out;
    out.reserve(json.size());
    for (const auto& element : json) {
        auto t = TriggerSpec::read(element);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

Json write_triggers(const std::vector<TriggerSpec>& triggers) {
    Json out = Json::array();
    for (const auto& t : triggers) out.push_back(t.write());
    return out;
}

// ---- ExecutionSpec ----

std::expected<ExecutionSpec, std::string> ExecutionSpec::read(const Json& json) {
    ExecutionSpec out;
    auto failure = walk(json, "struct ExecutionSpec", [&](const std::string& key, const Json& v) {
        if (key == "device") return read_opt_text(v, out.device);
        if (key == "workdir") return read_opt_text(v, out.workdir);
        if (key == "data_dir") return read_opt_text(v, out.data_dir);
        if (key == "timeout_secs") return read_opt_u64(v, out.timeout_secs);
        if (key == "overlap") {
            std::size_t i = 0;
            auto e = read_word(v, {"skip", "allow"}, i);
            out.overlap = i == 1 ? OverlapPolicy::Allow : OverlapPolicy::Skip;
            return e;
        }
        if (key == "env") {
            if (!v.is_object()) return Outcome(invalid_type(v, "a map"));
            for (const auto& [name, value] : v.items()) {
                std::string text;
                if (auto e = read_text(value, text)) return e;
                out.env[name] = std::move(text);
            }
        }
        return Outcome();
    });
    return finish(failure, std::move(out));
}

Json ExecutionSpec::write() const {
    Json j = Json::object();
    put_opt(j, "device", device);
    j["workdir"] = workdir ? Json(*workdir) : Json(nullptr);
    put_opt(j, "data_dir", data_dir);
    if (!env.empty()) j["env"] = env;
    j["timeout_secs"] = timeout_secs ? Json(*timeout_secs) : Json(nullptr);
    j["overlap"] = overlap == OverlapPolicy::Allow ? "allow" : "skip";
    return j;
}

// ---- ScopeSpec ----

std::expected<ScopeSpec, std::string> ScopeSpec::read(const Json& json) {
    ScopeSpec out;
    auto failure = walk(json, "struct ScopeSpec", [&](const std::string& key, const Json& v) {
        if (key == "project") return read_opt_text(v, out.project);
        if (key == "requires_project_loaded") return read_bool(v, out.requires_project_loaded);
        return Outcome();
    });
    return finish(failure, std::move(out));
}

Json ScopeSpec::write() const {
    Json j = Json::object();
    put_opt(j, "project", project);
    j["requires_project_loaded"] = requires_project_loaded;
    return j;
}

// ---- ResultSpec ----

std::expected<ResultSpec, std::string> ResultSpec::read(const Json& json) {
    ResultSpec out;
    Required<1> required({"mode"});
    auto failure = walk(json, "struct ResultSpec", [&](const std::string& key, const Json& v) {
        if (key == "mode") {
            required.seen(key);
            std::size_t i = 0;
            auto e = read_word(v, {"text", "data"}, i);
            out.mode = i == 1 ? ResultMode::Data : ResultMode::Text;
            return e;
        }
        if (key == "shape") {
            if (v.is_null()) {
                out.shape.reset();
            } else {
                out.shape = v;
            }
        }
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json ResultSpec::write() const {
    Json j = Json::object();
    j["mode"] = mode == ResultMode::Data ? "data" : "text";
    if (shape) j["shape"] = *shape;
    return j;
}

// ---- ChannelSpec ----

std::expected<ChannelSpec, std::string> ChannelSpec::read(const Json& json) {
    ChannelSpec out;
    Required<1> required({"shared"});
    auto failure = walk(json, "struct ChannelSpec", [&](const std::string& key, const Json& v) {
        if (key == "shared") {
            required.seen(key);
            return read_text(v, out.shared);
        }
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json ChannelSpec::write() const {
    return Json{{"shared", shared}};
}

// ---- Origin ----

std::expected<Origin, std::string> Origin::read(const Json& json) {
    Origin out;
    Required<2> required({"created_by", "created_at"});
    auto failure = walk(json, "struct Origin", [&](const std::string& key, const Json& v) {
        required.seen(key);
        if (key == "created_by") return read_text(v, out.created_by);
        if (key == "created_at") return read_date(v, out.created_at);
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json Origin::write() const {
    return Json{{"created_by", created_by}, {"created_at", created_at.to_rfc3339()}};
}

// ---- RemoteFire ----

std::expected<RemoteFire, std::string> RemoteFire::read(const Json& json) {
    RemoteFire out;
    Required<4> required({"id", "by", "requested_at", "status"});
    auto failure = walk(json, "struct RemoteFire", [&](const std::string& key, const Json& v) {
        required.seen(key);
        if (key == "id") return read_text(v, out.id);
        if (key == "by") return read_text(v, out.by);
        if (key == "requested_at") return read_date(v, out.requested_at);
        if (key == "status") {
            std::size_t i = 0;
            auto e = read_word(v, {"pending", "started", "refused"}, i);
            out.status = static_cast<RemoteFireStatus>(i);
            return e;
        }
        if (key == "run_id") return read_opt_text(v, out.run_id);
        if (key == "reason") return read_opt_text(v, out.reason);
        if (key == "answered_at") return read_opt_date(v, out.answered_at);
        if (key == "finished_at") return read_opt_date(v, out.finished_at);
        if (key == "cause") return read_opt_record(v, out.cause);
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json RemoteFire::write() const {
    static constexpr const char* kStatus[] = {"pending", "started", "refused"};
    Json j = Json::object();
    j["id"] = id;
    j["by"] = by;
    j["requested_at"] = requested_at.to_rfc3339();
    j["status"] = kStatus[static_cast<int>(status)];
    put_opt(j, "run_id", run_id);
    put_opt(j, "reason", reason);
    put_opt(j, "answered_at", answered_at);
    put_opt(j, "finished_at", finished_at);
    if (cause) j["cause"] = cause->write();
    return j;
}

// ---- Proposal ----

std::expected<Proposal, std::string> Proposal::read(const Json& json) {
    Proposal out;
    Required<2> required({"by", "proposed_at"});
    auto failure = walk(json, "struct Proposal", [&](const std::string& key, const Json& v) {
        required.seen(key);
        if (key == "by") return read_text(v, out.by);
        if (key == "conversation_id") return read_opt_text(v, out.conversation_id);
        if (key == "reason") return read_opt_text(v, out.reason);
        if (key == "proposed_at") return read_date(v, out.proposed_at);
        if (key == "memory") return read_bool(v, out.memory);
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json Proposal::write() const {
    Json j = Json::object();
    j["by"] = by;
    put_opt(j, "conversation_id", conversation_id);
    put_opt(j, "reason", reason);
    j["proposed_at"] = proposed_at.to_rfc3339();
    if (memory) j["memory"] = true;
    return j;
}

// ---- TaskPatch ----

std::expected<TaskPatch, std::string> TaskPatch::read(const Json& json) {
    TaskPatch out;
    auto failure = walk(json, "struct TaskPatch", [&](const std::string& key, const Json& v) {
        if (key == "name") return read_opt_text(v, out.name);
        if (key == "timeout_secs") return read_opt_u64(v, out.timeout_secs);
        if (key == "payload") {
            if (v.is_null()) {
                out.payload.reset();
                return Outcome();
            }
            if (!v.is_object()) return Outcome(invalid_type(v, "a map"));
            out.payload = v;
        }
        if (key == "triggers") {
            if (v.is_null()) {
                out.triggers.reset();
                return Outcome();
            }
            auto list = read_triggers(v);
            if (!list) return Outcome(list.error());
            out.triggers = std::move(*list);
        }
        return Outcome();
    });
    return finish(failure, std::move(out));
}

Json TaskPatch::write() const {
    Json j = Json::object();
    put_opt(j, "name", name);
    if (payload) j["payload"] = *payload;
    if (triggers) j["triggers"] = write_triggers(*triggers);
    if (timeout_secs) j["timeout_secs"] = *timeout_secs;
    return j;
}

void TaskPatch::apply(TaskDocument& doc) const {
    if (name) doc.name = *name;
    if (payload) {
        if (!doc.payload.is_object()) doc.payload = Json::object();
        for (const auto& [key, value] : payload->items()) doc.payload[key] = value;
    }
    if (triggers) doc.triggers = *triggers;
    if (timeout_secs) doc.execution.timeout_secs = *timeout_secs;
}

// ---- Change ----

const char* word(Change::Action action) {
    static constexpr const char* kWords[] = {"edit", "enable", "disable", "delete", "run_now"};
    return kWords[static_cast<int>(action)];
}

std::expected<Change, std::string> Change::read(const Json& json) {
    if (!json.is_object()) {
        return std::unexpected(invalid_type(json, "internally tagged enum Change"));
    }
    auto it = json.find("action");
    if (it == json.end()) return std::unexpected(missing_field("action"));
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "variant identifier"));
    const auto& text = it->get_ref<const std::string&>();
    static constexpr std::string_view kWords[] = {"edit", "enable", "disable", "delete", "run_now"};
    Change out;
    std::size_t i = 0;
    while (i < 5 && kWords[i] != text) ++i;
    if (i == 5) {
        return std::unexpected(
            unknown_variant(text, {"edit", "enable", "disable", "delete", "run_now"}));
    }
    out.action = static_cast<Action>(i);
    if (out.action == Action::Edit) {
        auto p = json.find("patch");
        if (p == json.end()) return std::unexpected(missing_field("patch"));
        auto patch = TaskPatch::read(*p);
        if (!patch) return std::unexpected(patch.error());
        out.patch = std::move(*patch);
    }
    return out;
}

Json Change::write() const {
    Json j = Json::object();
    j["action"] = word(action);
    if (action == Action::Edit) j["patch"] = patch.write();
    return j;
}

// ---- ChangeRequest ----

std::expected<ChangeRequest, std::string> ChangeRequest::read(const Json& json) {
    ChangeRequest out;
    Required<5> required({"id", "by", "proposed_at", "change", "status"});
    auto failure = walk(json, "struct ChangeRequest", [&](const std::string& key, const Json& v) {
        required.seen(key);
        if (key == "id") return read_text(v, out.id);
        if (key == "by") return read_text(v, out.by);
        if (key == "conversation_id") return read_opt_text(v, out.conversation_id);
        if (key == "reason") return read_opt_text(v, out.reason);
        if (key == "proposed_at") return read_date(v, out.proposed_at);
        if (key == "change") return read_record(v, out.change);
        if (key == "status") {
            std::size_t i = 0;
            auto e = read_word(v, {"pending", "approved", "rejected"}, i);
            out.status = static_cast<ChangeStatus>(i);
            return e;
        }
        if (key == "decided_at") return read_opt_date(v, out.decided_at);
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json ChangeRequest::write() const {
    static constexpr const char* kStatus[] = {"pending", "approved", "rejected"};
    Json j = Json::object();
    j["id"] = id;
    j["by"] = by;
    put_opt(j, "conversation_id", conversation_id);
    put_opt(j, "reason", reason);
    j["proposed_at"] = proposed_at.to_rfc3339();
    j["change"] = change.write();
    j["status"] = kStatus[static_cast<int>(status)];
    put_opt(j, "decided_at", decided_at);
    return j;
}

// ---- TaskDocument ----

std::expected<TaskDocument, std::string> TaskDocument::read(const Json& json) {
    TaskDocument out;
    Required<9> required({"schema_version", "id", "name", "kind", "payload", "execution",
                          "triggers", "enabled", "origin"});
    auto failure = walk(json, "struct TaskDocument", [&](const std::string& key, const Json& v) {
        required.seen(key);
        if (key == "schema_version") return read_u32(v, out.schema_version);
        if (key == "id") return read_text(v, out.id);
        if (key == "name") return read_text(v, out.name);
        if (key == "kind") return read_text(v, out.kind);
        if (key == "payload") {
            out.payload = v;
            return Outcome();
        }
        if (key == "execution") return read_record(v, out.execution);
        if (key == "scope") return read_record(v, out.scope);
        if (key == "triggers") {
            auto list = read_triggers(v);
            if (!list) return Outcome(list.error());
            out.triggers = std::move(*list);
            return Outcome();
        }
        if (key == "enabled") return read_bool(v, out.enabled);
        if (key == "origin") return read_record(v, out.origin);
        if (key == "proposal") return read_opt_record(v, out.proposal);
        if (key == "change_request") return read_opt_record(v, out.change_request);
        if (key == "result") return read_opt_record(v, out.result);
        if (key == "archived_at") return read_opt_date(v, out.archived_at);
        if (key == "remote_fire") return read_opt_record(v, out.remote_fire);
        if (key == "channel") return read_opt_record(v, out.channel);
        return Outcome();
    });
    if (!failure) failure = required.first_missing();
    return finish(failure, std::move(out));
}

Json TaskDocument::write() const {
    Json j = Json::object();
    j["schema_version"] = schema_version;
    j["id"] = id;
    j["name"] = name;
    j["kind"] = kind;
    j["payload"] = payload;
    j["execution"] = execution.write();
    j["scope"] = scope.write();
    j["triggers"] = write_triggers(triggers);
    j["enabled"] = enabled;
    j["origin"] = origin.write();
    if (proposal) j["proposal"] = proposal->write();
    if (change_request) j["change_request"] = change_request->write();
    if (result) j["result"] = result->write();
    if (archived_at) j["archived_at"] = archived_at->to_rfc3339();
    if (remote_fire) j["remote_fire"] = remote_fire->write();
    if (channel) j["channel"] = channel->write();
    return j;
}

}  // namespace kestrova_tasks::task
