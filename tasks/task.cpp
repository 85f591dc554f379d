/*
 * Converts the task records to and from JSON and applies an edit to a task document. Apart from
 * Change::read, which picks its path from a tag, the record readers here fill a local record
 * through a table of key callbacks that read_fields runs. Nested records pass through read_record
 * or read_opt_record, so an inner failure comes out through the outer reader as the same kind of
 * text. Writers build objects with the same keys, and nearly all of them leave out an optional
 * value that is not set. Several enums travel as words found by index, so those word lists must
 * keep the order of the enum's members.
 */
#include "tasks/task.h"

#include <span>

#include "platform/result.h"
#include "tasks/json_read.h"

namespace kestrova::tasks {

namespace {

// Adapts a record's static read, which returns the value or an error, to the callback form of the
// field tables, which fills a target and returns an outcome. The target is assigned only after a
// successful read.
template <class T>
platform::json::Outcome read_record(const platform::json::Json& v, T& out) {
    auto r = T::read(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
}

// A null counts as no value and clears the target. Anything else must be a whole record: it is
// read into a temporary first, so a failed read leaves the target as it was.
template <class T>
platform::json::Outcome read_opt_record(const platform::json::Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value;
    if (auto e = read_record(v, value)) return e;
    out = std::move(value);
    return std::nullopt;
}

// A field of a record whose value `reader` stores in `target`; `required` for one the record
// needs.
template <class T>
platform::json::Field field(std::string_view key,
                            platform::json::Outcome (*reader)(const platform::json::Json&, T&),
                            T& target, bool required = false) {
    // The reader is captured by value because it is a parameter that ends with this call, and the
    // target by reference because the callback fills it later. The record that holds the target
    // must therefore outlive the table. Passing a template such as read_opt_record works because T
    // comes from the target: an optional FireCause target selects the FireCause version.
    return {key, "", required,
            [reader, &target](const platform::json::Json& v) { return reader(v, target); }};
}
template <class T>
platform::json::Field required_field(std::string_view key,
                                     platform::json::Outcome (*reader)(const platform::json::Json&,
                                                                       T&),
                                     T& target) {
    return field(key, reader, target, true);
}

// Reads `out` through its field table: the keys in ascending order, then the first required
// field not met, in table order.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_fields(
    const platform::json::Json& json, std::string_view name,
    std::span<const platform::json::Field> fields, T& out) {
    // The callbacks in the table write straight into `out`, so it may be partly filled when a
    // failure comes back; only the error is returned then.
    if (auto failure = kTasks.record(json, name, fields)) return std::unexpected(*failure);
    // `out` is a reference, so without the move the record would be copied into the result.
    return std::move(out);
}

// An empty optional leaves the key out instead of writing null. The target should already be an
// object, as it is in the writers here, which start from Json::object(); that also makes a record
// with nothing set come out as {} and not null.
void put_opt(platform::json::Json& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

void put_opt(platform::json::Json& j, const char* key, const std::optional<DateTime>& v) {
    if (v) j[key] = v->to_rfc3339();
}

}  // namespace

std::expected<std::vector<TriggerSpec>, std::string> read_triggers(
    const platform::json::Json& json) {
    // The check has to come before the loop, because nlohmann also iterates other values: an
    // object would yield its members, a number would yield itself once, and null would pass as an
    // empty list.
    if (!json.is_array()) return std::unexpected(invalid_type(json, "a sequence"));
    std::vector<TriggerSpec> out;
    out.reserve(json.size());
    for (const auto& element : json) {
        auto t = TriggerSpec::read(element);
        KESTROVA_FORWARD_ERROR(t);
        out.push_back(std::move(*t));
    }
    return out;
}

platform::json::Json write_triggers(const std::vector<TriggerSpec>& triggers) {
    // Starting from an array makes an empty list come out as []. A default Json would be null,
    // which read_triggers refuses.
    platform::json::Json out = platform::json::Json::array();
    for (const auto& t : triggers) out.push_back(t.write());
    return out;
}

// ---- ExecutionSpec ----

std::expected<ExecutionSpec, std::string> ExecutionSpec::read(const platform::json::Json& json) {
    ExecutionSpec out;
    const platform::json::Field fields[] = {
        field("device", read_opt_text, out.device),
        field("workdir", read_opt_text, out.workdir),
        field("data_dir", read_opt_text, out.data_dir),
        field("timeout_secs", read_opt_u64, out.timeout_secs),
        {"overlap", "", false,
         [&](const platform::json::Json& v) {
             // read_word reports its match as an index into the list, so "allow" gives 1. The
             // policy is assigned even when the word is bad, but the failure in `e` is returned
             // with it. A document without the key keeps the default, Skip.
             std::size_t i = 0;
             auto e = read_word(v, {"skip", "allow"}, i);
             out.overlap = i == 1 ? OverlapPolicy::Allow : OverlapPolicy::Skip;
             return e;
         }},
        {"env", "", false,
         [&](const platform::json::Json& v) {
             // Values have to be text, and the first one that is not ends the loop with its error.
             // Outcome is spelled out in the returns because a lambda's deduced return type must
             // be the same in every return statement.
             if (!v.is_object()) return platform::json::Outcome(invalid_type(v, "a map"));
             for (const auto& [name, value] : v.items()) {
                 std::string text;
                 if (auto e = read_text(value, text)) return e;
                 out.env[name] = std::move(text);
             }
             return platform::json::Outcome();
         }},
    };
    return read_fields(json, "ExecutionSpec", fields, out);
}

platform::json::Json ExecutionSpec::write() const {
    platform::json::Json j = platform::json::Json::object();
    put_opt(j, "device", device);
    // Unlike the other optional fields of this record, workdir and timeout_secs are written as
    // null when not set, so both keys are present in the output. Both arms are wrapped in Json
    // because the conditional operator needs a common type.
    j["workdir"] = workdir ? platform::json::Json(*workdir) : platform::json::Json(nullptr);
    put_opt(j, "data_dir", data_dir);
    // An empty map is left out, and reading a record without the key gives an empty map again.
    if (!env.empty()) j["env"] = env;
    j["timeout_secs"] =
        timeout_secs ? platform::json::Json(*timeout_secs) : platform::json::Json(nullptr);
    j["overlap"] = overlap == OverlapPolicy::Allow ? "allow" : "skip";
    return j;
}

// ---- ScopeSpec ----

std::expected<ScopeSpec, std::string> ScopeSpec::read(const platform::json::Json& json) {
    ScopeSpec out;
    const platform::json::Field fields[] = {
        field("project", read_opt_text, out.project),
        field("requires_project_loaded", read_bool, out.requires_project_loaded),
    };
    return read_fields(json, "ScopeSpec", fields, out);
}

platform::json::Json ScopeSpec::write() const {
    platform::json::Json j = platform::json::Json::object();
    // A missing project drops its key, while the flag is written even when false.
    put_opt(j, "project", project);
    j["requires_project_loaded"] = requires_project_loaded;
    return j;
}

// ---- ResultSpec ----

std::expected<ResultSpec, std::string> ResultSpec::read(const platform::json::Json& json) {
    ResultSpec out;
    const platform::json::Field fields[] = {
        {"mode", "", true,
         [&](const platform::json::Json& v) {
             // The key is required, so the Text default of the member does not stand in for a
             // missing mode. Index 1 is "data".
             std::size_t i = 0;
             auto e = read_word(v, {"text", "data"}, i);
             out.mode = i == 1 ? ResultMode::Data : ResultMode::Text;
             return e;
         }},
        {"shape", "", false,
         [&](const platform::json::Json& v) {
             // A null shape is the same as none, so it is dropped when the record is written
             // again. Any other JSON value is kept as it came, with no check of its form.
             if (v.is_null()) {
                 out.shape.reset();
             } else {
                 out.shape = v;
             }
             return platform::json::Outcome();
         }},
    };
    return read_fields(json, "ResultSpec", fields, out);
}

platform::json::Json ResultSpec::write() const {
    platform::json::Json j = platform::json::Json::object();
    j["mode"] = mode == ResultMode::Data ? "data" : "text";
    if (shape) j["shape"] = *shape;
    return j;
}

// ---- ChannelSpec ----

std::expected<ChannelSpec, std::string> ChannelSpec::read(const platform::json::Json& json) {
    ChannelSpec out;
    const platform::json::Field fields[] = {required_field("shared", read_text, out.shared)};
    return read_fields(json, "ChannelSpec", fields, out);
}

platform::json::Json ChannelSpec::write() const {
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, so this gives {"shared": ...} and not a nested array.
    return platform::json::Json{{"shared", shared}};
}

// ---- Origin ----

std::expected<Origin, std::string> Origin::read(const platform::json::Json& json) {
    Origin out;
    const platform::json::Field fields[] = {
        required_field("created_by", read_text, out.created_by),
        required_field("created_at", read_date, out.created_at),
    };
    return read_fields(json, "Origin", fields, out);
}

platform::json::Json Origin::write() const {
    return platform::json::Json{{"created_by", created_by},
                                {"created_at", created_at.to_rfc3339()}};
}

// ---- RemoteFire ----

std::expected<RemoteFire, std::string> RemoteFire::read(const platform::json::Json& json) {
    RemoteFire out;
    // The request's own fields are required. The run id, reason, cause and both later times are
    // optional, and no rule here ties them to the status.
    const platform::json::Field fields[] = {
        required_field("id", read_text, out.id),
        required_field("by", read_text, out.by),
        required_field("requested_at", read_date, out.requested_at),
        {"status", "", true,
         [&](const platform::json::Json& v) {
             // The index is cast straight to the enum, so the words must stand in the order of
             // RemoteFireStatus: "started" gives 1, which is Started. A new status needs its word
             // here and in the array in write.
             std::size_t i = 0;
             auto e = read_word(v, {"pending", "started", "refused"}, i);
             out.status = static_cast<RemoteFireStatus>(i);
             return e;
         }},
        field("run_id", read_opt_text, out.run_id),
        field("reason", read_opt_text, out.reason),
        field("answered_at", read_opt_date, out.answered_at),
        field("finished_at", read_opt_date, out.finished_at),
        field("cause", read_opt_record, out.cause),
    };
    return read_fields(json, "RemoteFire", fields, out);
}

platform::json::Json RemoteFire::write() const {
    static constexpr const char* kStatus[] = {"pending", "started", "refused"};
    platform::json::Json j = platform::json::Json::object();
    j["id"] = id;
    j["by"] = by;
    j["requested_at"] = requested_at.to_rfc3339();
    // The reverse of the cast in read. The array has no bounds check, so it must have an entry for
    // each enum value.
    j["status"] = kStatus[static_cast<int>(status)];
    put_opt(j, "run_id", run_id);
    put_opt(j, "reason", reason);
    put_opt(j, "answered_at", answered_at);
    put_opt(j, "finished_at", finished_at);
    if (cause) j["cause"] = cause->write();
    return j;
}

// ---- Proposal ----

std::expected<Proposal, std::string> Proposal::read(const platform::json::Json& json) {
    Proposal out;
    const platform::json::Field fields[] = {
        required_field("by", read_text, out.by),
        field("conversation_id", read_opt_text, out.conversation_id),
        field("reason", read_opt_text, out.reason),
        required_field("proposed_at", read_date, out.proposed_at),
        field("memory", read_bool, out.memory),
    };
    return read_fields(json, "Proposal", fields, out);
}

platform::json::Json Proposal::write() const {
    platform::json::Json j = platform::json::Json::object();
    j["by"] = by;
    put_opt(j, "conversation_id", conversation_id);
    put_opt(j, "reason", reason);
    j["proposed_at"] = proposed_at.to_rfc3339();
    // Written only when true. Reading a proposal without the key leaves the member at its default,
    // false, so the value survives a round trip.
    if (memory) j["memory"] = true;
    return j;
}

// ---- TaskPatch ----

std::expected<TaskPatch, std::string> TaskPatch::read(const platform::json::Json& json) {
    TaskPatch out;
    const platform::json::Field fields[] = {
        field("name", read_opt_text, out.name),
        field("timeout_secs", read_opt_u64, out.timeout_secs),
        {"payload", "", false,
         [&](const platform::json::Json& v) {
             // Null means the patch does not touch the payload. A present payload must be an
             // object because apply merges it by key; the items() of an array would supply its
             // indices "0", "1" and so on as keys.
             if (v.is_null()) {
                 out.payload.reset();
                 return platform::json::Outcome();
             }
             if (!v.is_object()) return platform::json::Outcome(invalid_type(v, "a map"));
             out.payload = v;
             return platform::json::Outcome();
         }},
        {"triggers", "", false,
         [&](const platform::json::Json& v) {
             // Null and an empty array differ: null leaves the document's triggers alone, while []
             // is a present, empty list that makes apply remove them all.
             if (v.is_null()) {
                 out.triggers.reset();
                 return platform::json::Outcome();
             }
             return platform::json::store(read_triggers(v), out.triggers);
         }},
    };
    return read_fields(json, "TaskPatch", fields, out);
}

platform::json::Json TaskPatch::write() const {
    platform::json::Json j = platform::json::Json::object();
    put_opt(j, "name", name);
    if (payload) j["payload"] = *payload;
    if (triggers) j["triggers"] = write_triggers(*triggers);
    if (timeout_secs) j["timeout_secs"] = *timeout_secs;
    return j;
}

// Changes the document in place, so a caller that still needs the old values must work on a copy.
// For example, a payload {"a":1,"b":2} patched with {"b":3} becomes {"a":1,"b":3}. No key is
// removed by the merge, and a patch cannot take away an existing time limit, only set another.
void TaskPatch::apply(TaskDocument& doc) const {
    if (name) doc.name = *name;
    if (payload) {
        if (!doc.payload.is_object()) doc.payload = platform::json::Json::object();
        for (const auto& [key, value] : payload->items()) doc.payload[key] = value;
    }
    if (triggers) doc.triggers = *triggers;
    if (timeout_secs) doc.execution.timeout_secs = *timeout_secs;
}

// ---- Change ----

const char* word(Change::Action action) {
    // Indexed by the enum value, so the order must match Change::Action. Change::read holds the
    // same words for the way back, and both lists have to change together.
    static constexpr const char* kWords[] = {"edit", "enable", "disable", "delete", "run_now"};
    return kWords[static_cast<int>(action)];
}

std::expected<Change, std::string> Change::read(const platform::json::Json& json) {
    // Checked first because find on a value that is not an object just finds nothing, and an array
    // would then be reported as lacking "action".
    if (!json.is_object()) {
        return std::unexpected(invalid_type(json, "internally tagged enum Change"));
    }
    auto it = json.find("action");
    if (it == json.end()) return std::unexpected(platform::json::missing_field("action"));
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "variant identifier"));
    // A reference into the JSON spares a copy and stays valid because `json` outlives it.
    const auto& text = it->get_ref<const std::string&>();
    static constexpr std::string_view kWords[] = {"edit", "enable", "disable", "delete", "run_now"};
    Change out;
    std::size_t i = 0;
    while (i < 5 && kWords[i] != text) ++i;
    // An index of 5 means that no word matched; the loop tests the bound before it reads the
    // array. The comparison is exact, so "Edit" is refused, while "delete" stops at 3, which casts
    // to Delete.
    if (i == 5) {
        return std::unexpected(platform::json::unknown_variant(
            text, {"edit", "enable", "disable", "delete", "run_now"}));
    }
    out.action = static_cast<Action>(i);
    // The patch is required for an edit and read for nothing else. With another action a "patch"
    // key is ignored and the member stays empty.
    if (out.action == Action::Edit) {
        auto p = json.find("patch");
        if (p == json.end()) return std::unexpected(platform::json::missing_field("patch"));
        auto patch = TaskPatch::read(*p);
        KESTROVA_FORWARD_ERROR(patch);
        out.patch = std::move(*patch);
    }
    return out;
}

platform::json::Json Change::write() const {
    platform::json::Json j = platform::json::Json::object();
    j["action"] = word(action);
    // An edit writes its patch even if it is empty, as {}, because the reader demands the key.
    if (action == Action::Edit) j["patch"] = patch.write();
    return j;
}

// ---- ChangeRequest ----

std::expected<ChangeRequest, std::string> ChangeRequest::read(const platform::json::Json& json) {
    ChangeRequest out;
    const platform::json::Field fields[] = {
        required_field("id", read_text, out.id),
        required_field("by", read_text, out.by),
        field("conversation_id", read_opt_text, out.conversation_id),
        field("reason", read_opt_text, out.reason),
        required_field("proposed_at", read_date, out.proposed_at),
        required_field("change", read_record, out.change),
        {"status", "", true,
         [&](const platform::json::Json& v) {
             std::size_t i = 0;
             auto e = read_word(v, {"pending", "approved", "rejected"}, i);
             out.status = static_cast<ChangeStatus>(i);
             return e;
         }},
        field("decided_at", read_opt_date, out.decided_at),
    };
    return read_fields(json, "ChangeRequest", fields, out);
}

platform::json::Json ChangeRequest::write() const {
    static constexpr const char* kStatus[] = {"pending", "approved", "rejected"};
    platform::json::Json j = platform::json::Json::object();
    j["id"] = id;
    j["by"] = by;
    put_opt(j, "conversation_id", conversation_id);
    put_opt(j, "reason", reason);
    j["proposed_at"] = proposed_at.to_rfc3339();
    // Change writes itself as a nested object with its own tag, so its action sits inside "change"
    // and not beside the status.
    j["change"] = change.write();
    j["status"] = kStatus[static_cast<int>(status)];
    put_opt(j, "decided_at", decided_at);
    return j;
}

// ---- TaskDocument ----

std::expected<TaskDocument, std::string> TaskDocument::read(const platform::json::Json& json) {
    TaskDocument out;
    // The required keys are the ones write puts out without a condition, except for scope, which
    // may be missing and then keeps its defaults. A null scope is still handed to ScopeSpec::read,
    // whereas null clears the records read through read_opt_record.
    const platform::json::Field fields[] = {
        required_field("schema_version", read_u32, out.schema_version),
        required_field("id", read_text, out.id),
        required_field("name", read_text, out.name),
        required_field("kind", read_text, out.kind),
        {"payload", "", true,
         [&](const platform::json::Json& v) {
             // The key must be there, but any JSON value is accepted, null included. Code that
             // looks up payload keys must therefore check for an object first, as TaskPatch::apply
             // does.
             out.payload = v;
             return platform::json::Outcome();
         }},
        required_field("execution", read_record, out.execution),
        field("scope", read_record, out.scope),
        {"triggers", "", true,
         [&](const platform::json::Json& v) {
             return platform::json::store(read_triggers(v), out.triggers);
         }},
        required_field("enabled", read_bool, out.enabled),
        required_field("origin", read_record, out.origin),
        field("proposal", read_opt_record, out.proposal),
        field("change_request", read_opt_record, out.change_request),
        field("result", read_opt_record, out.result),
        field("archived_at", read_opt_date, out.archived_at),
        field("remote_fire", read_opt_record, out.remote_fire),
        field("channel", read_opt_record, out.channel),
    };
    return read_fields(json, "TaskDocument", fields, out);
}

platform::json::Json TaskDocument::write() const {
    platform::json::Json j = platform::json::Json::object();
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
    // From here on, a part that is not set leaves its key out. The result holds only the keys of
    // these records, so a caller that must keep others has to edit the original JSON instead.
    if (proposal) j["proposal"] = proposal->write();
    if (change_request) j["change_request"] = change_request->write();
    if (result) j["result"] = result->write();
    if (archived_at) j["archived_at"] = archived_at->to_rfc3339();
    if (remote_fire) j["remote_fire"] = remote_fire->write();
    if (channel) j["channel"] = channel->write();
    return j;
}

}  // namespace kestrova::tasks
