#pragma once

// The task document that this program, the tasks daemon, the cloud service and the Task Manager
// exchange as JSON, with its plain records, the remote fire, the proposal and the change request.
// Readers give the record or the first problem as one text; writers cannot fail. A document read
// and written back keeps what the records know and drops every other key.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/datetime.h"
#include "tasks/trigger.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

using TaskId = std::string;

enum class OverlapPolicy { Skip, Allow };
enum class ResultMode { Text, Data };
enum class RemoteFireStatus { Pending, Started, Refused };
enum class ChangeStatus { Pending, Approved, Rejected };

struct ExecutionSpec {
    std::optional<std::string> device;
    std::optional<std::string> workdir;
    std::optional<std::string> data_dir;
    std::map<std::string, std::string> env;
    std::optional<std::uint64_t> timeout_secs;
    OverlapPolicy overlap = OverlapPolicy::Skip;

    [[nodiscard]] static std::expected<ExecutionSpec, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const ExecutionSpec&) const = default;
};

struct ScopeSpec {
    std::optional<std::string> project;
    bool requires_project_loaded = false;

    [[nodiscard]] static std::expected<ScopeSpec, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const ScopeSpec&) const = default;
};

struct ResultSpec {
    ResultMode mode = ResultMode::Text;
    std::optional<Json> shape;

    [[nodiscard]] static std::expected<ResultSpec, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const ResultSpec&) const = default;
};

struct ChannelSpec {
    std::string shared;

    [[nodiscard]] static std::expected<ChannelSpec, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const ChannelSpec&) const = default;
};

struct Origin {
    std::string created_by;
    DateTime created_at;

    [[nodiscard]] static std::expected<Origin, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const Origin&) const = default;
};

struct RemoteFire {
    std::string id;
    std::string by;
    DateTime requested_at;
    RemoteFireStatus status = RemoteFireStatus::Pending;
    std::optional<std::string> run_id;
    std::optional<std::string> reason;
    std::optional<DateTime> answered_at;
    std::optional<DateTime> finished_at;
    std::optional<FireCause> cause;

    [[nodiscard]] static std::expected<RemoteFire, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const RemoteFire&) const = default;
};

struct Proposal {
    std::string by;
    std::optional<std::string> conversation_id;
    std::optional<std::string> reason;
    DateTime proposed_at;
    bool memory = false;

    [[nodiscard]] static std::expected<Proposal, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const Proposal&) const = default;
};

struct TaskDocument;

// The settings an edit replaces; an absent field leaves the document's value alone.
struct TaskPatch {
    std::optional<std::string> name;
    std::optional<Json> payload;  // an object when present
    std::optional<std::vector<TriggerSpec>> triggers;
    std::optional<std::uint64_t> timeout_secs;

    [[nodiscard]] static std::expected<TaskPatch, std::string> read(const Json& json);
    Json write() const;
    // Sets the name, merges the payload key by key (a payload that is not an object becomes {}
    // first; null values are stored), replaces the triggers and sets the execution's time limit.
    void apply(TaskDocument& doc) const;
    bool empty() const { return !name && !payload && !triggers && !timeout_secs; }
    bool operator==(const TaskPatch&) const = default;
};

// Tagged by "action": edit (with its patch), enable, disable, delete, run_now.
struct Change {
    enum class Action { Edit, Enable, Disable, Delete, RunNow };
    Action action = Action::Enable;
    TaskPatch patch;  // meaningful for Edit only

    [[nodiscard]] static std::expected<Change, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const Change&) const = default;
};

const char* word(Change::Action action);

struct ChangeRequest {
    std::string id;
    std::string by;
    std::optional<std::string> conversation_id;
    std::optional<std::string> reason;
    DateTime proposed_at;
    Change change;
    ChangeStatus status = ChangeStatus::Pending;
    std::optional<DateTime> decided_at;

    [[nodiscard]] static std::expected<ChangeRequest, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const ChangeRequest&) const = default;
};

struct TaskDocument {
    std::uint32_t schema_version = 0;
    TaskId id;
    std::string name;
    std::string kind;
    Json payload;
    ExecutionSpec execution;
    ScopeSpec scope;
    std::vector<TriggerSpec> triggers;
    bool enabled = false;
    Origin origin;
    std::optional<Proposal> proposal;
    std::optional<ChangeRequest> change_request;
    std::optional<ResultSpec> result;
    std::optional<DateTime> archived_at;
    std::optional<RemoteFire> remote_fire;
    std::optional<ChannelSpec> channel;

    [[nodiscard]] static std::expected<TaskDocument, std::string> read(const Json& json);
    Json write() const;
    bool operator==(const TaskDocument&) const = default;
};

// A trigger list read as a whole: the first bad element's failure fails the list.
[[nodiscard]] std::expected<std::vector<TriggerSpec>, std::string> read_triggers(const Json& json);
Json write_triggers(const std::vector<TriggerSpec>& triggers);

}  // namespace kestrova::tasks
