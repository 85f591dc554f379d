/*
 * Turns an agent's arguments into a task document that is switched off and marked as a proposal,
 * and stores it for the user to decide on. execute first checks the arguments without touching the
 * daemon, then works from a single listing of the stored tasks: it turns down a repeat of a
 * waiting proposal and picks a free id. The finished document goes through the daemon's
 * validation, and only one without problems is stored. The reply carries both a text for the agent
 * and a separate "proposal" object describing the task.
 */
#include "tasks/tools/propose.h"

#include <cmath>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"
#include "tasks/datetime.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/wording.h"

namespace kestrova::tasks {

namespace {

// The order in which kind_fields looks at the arguments, and so which misplaced one it names
// first: a shell task given both a prompt and a url is told about the prompt.
constexpr std::string_view kFieldOrder[] = {"prompt", "model", "command", "url", "method", "body"};

// Everything not listed falls to "api", so a new field for another kind needs its own line here as
// well as an entry in kFieldOrder.
std::string_view owner_of(std::string_view field) {
    if (field == "prompt" || field == "model") return "agent";
    if (field == "command") return "shell";
    return "api";
}

bool is_kind(std::string_view kind) {
    return kind == "agent" || kind == "shell" || kind == "api";
}

// Plain decimal notation, without a fraction part when the number is whole.
std::string number_text(const Json& v) {
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    std::string text = platform::json::float_text(v.get<double>());
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// ASCII letters and digits stay (letters lowered); every run of anything else becomes one "-",
// never at the start.
std::string slug_of(std::string_view name) {
    std::string slug;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (!slug.empty() && slug.back() != '-') {
            // A dash is added only after a letter or digit, so runs shrink to one and none comes
            // first: " Nightly -- Test!" gives "nightly-test-" here, and the last dash is trimmed
            // below.
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    // The slug is pure ASCII by now, so the cut can't split a character. It can leave a dash at
    // the end, which is why the trimming is done again afterwards.
    if (slug.size() > 48) slug.resize(48);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

bool id_taken(const std::vector<Json>& docs, std::string_view id) {
    for (const auto& doc : docs) {
        if (const std::string* t = text_at(doc, "id"); t && *t == id) return true;
    }
    return false;
}

std::string new_id(const std::vector<Json>& docs, std::string_view name) {
    std::string slug = slug_of(name);
    // A name without any ASCII letter or digit gives an empty slug and takes "proposed-task" as
    // its base. The slug "validate" is not used as an id by itself and becomes
    // "proposed-validate".
    std::string base = slug.empty()         ? std::string("proposed-task")
                       : slug == "validate" ? fmt::format("proposed-{}", slug)
                                            : slug;
    if (!id_taken(docs, base)) return base;
    // Numbering starts at 2: when "nightly-test" and "nightly-test-2" are both taken, the new task
    // gets "nightly-test-3".
    for (std::uint32_t n = 2; n != 0; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (!id_taken(docs, candidate)) return candidate;
    }
    return base;
}

bool has_proposal(const Json& doc) {
    if (!doc.is_object()) return false;
    auto it = doc.find("proposal");
    return it != doc.end() && !it->is_null();
}

bool same_name(const Json& doc, std::string_view name) {
    const std::string* n = text_at(doc, "name");
    // Outer white space and ASCII case don't matter, so " nightly test" matches "Nightly Test",
    // but letters outside ASCII must match exactly.
    return n && platform::text::ascii_iequals(platform::text::trim_unicode(*n),
                                              platform::text::trim_unicode(name));
}

}  // namespace

std::string Asked::what_it_runs() const {
    auto field = [&](const char* key) {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (kind == "agent") return field("prompt");
    if (kind == "shell") return field("command");
    // With no method given the line starts with a blank, which the trim removes, leaving just the
    // url. With "post" it reads "POST" and then the url.
    const std::string line = fmt::format("{} {}", ascii_upper(field("method")), field("url"));
    return std::string(platform::text::trim_unicode(line));
}

// Collects the kind's own fields and refuses one that belongs to another kind. Whether a needed
// field is there is not checked at this step: a shell task without a command passes it with an
// empty object.
tools::ToolResult<Json> kind_fields(const Json& params, std::string_view kind) {
    if (!is_kind(kind)) {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "kind \"{}\" can't be proposed — use \"agent\", \"shell\" or \"api\"", kind)));
    }
    Json fields = Json::object();
    for (auto field : kFieldOrder) {
        auto text = tools::filled_text_param(params, field);
        if (!text) continue;
        if (owner_of(field) != kind) {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "\"{}\" belongs to {} tasks, not {} ones", field, owner_of(field), kind)));
        }
        fields[std::string(field)] = *text;
    }
    return fields;
}

Json payload_of(std::string_view kind, const Json& fields) {
    Json payload = Json::object();
    // Skips a missing field, so the payload holds only what was given. The stored names can differ
    // from the argument names: "command" becomes "cmd" and "body" becomes "value", which stays a
    // string and is not parsed as JSON.
    auto copy = [&](const char* from, const char* to, bool upper = false) {
        auto it = fields.find(from);
        if (it == fields.end() || !it->is_string()) return;
        payload[to] = upper ? ascii_upper(it->get<std::string>()) : it->get<std::string>();
    };
    if (kind == "agent") {
        copy("prompt", "prompt");
        copy("model", "model");
    } else if (kind == "shell") {
        copy("command", "cmd");
    } else {
        copy("url", "url");
        copy("body", "value");
        if (kind == "api") copy("method", "method", true);
    }
    return payload;
}

// The agent's id wins over the task's id when both are set; an empty id counts as none. The result
// is stored both as created_by and as the proposal's "by".
std::string proposer(const tools::ExecutionContext& ctx) {
    if (ctx.agent_id && !ctx.agent_id->empty()) return fmt::format("agent:{}", *ctx.agent_id);
    if (ctx.task_id && !ctx.task_id->empty()) return fmt::format("task:{}", *ctx.task_id);
    return "agent";
}

tools::ToolResult<std::optional<std::uint64_t>> timeout_arg(const Json& params) {
    auto it = params.is_object() ? params.find("timeout_minutes") : params.end();
    // A missing value and one that is not a number, such as the text "10", both count as not
    // given, which leaves the default to the caller.
    if (!params.is_object() || it == params.end() || !it->is_number()) {
        return std::optional<std::uint64_t>();
    }
    const double v = it->get<double>();
    // A value that rounds to no second at all would stop every run at once.
    if (v > 0 && v <= 1440) {
        // Rounded to whole seconds: 1.5 minutes gives 90, while 0.005 gives 0.3, rounds to 0 and
        // is refused like a value outside the range.
        const double secs = std::round(v * 60);
        if (secs >= 1) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(secs));
    }
    return std::unexpected(tools::ToolError::InvalidArgument(
        fmt::format("timeout_minutes {} — give 1 to 1440", number_text(*it))));
}

// Only name, kind and reason are marked as required, since the other fields depend on the kind or
// have a default. The 10 minutes shown here are the same as the 600 seconds that execute falls
// back to, and the two must change together.
tools::ToolMetadata ProposeTaskTool::metadata() const {
    tools::ToolMetadata m;
    m.name = "propose_task";
    m.category = "tasks";
    m.description =
        "PROPOSE a new task to the user — an automation in the Task Manager that runs unattended: "
        "an agent prompt, a shell command or an API call, on a schedule or by hand. It is NOT "
        "created live: it waits in the Task Manager, marked as your proposal, and cannot run "
        "until the user approves it. Use it when the user asks for something recurring or for "
        "work to happen without them. Say plainly in `reason` why. The proposal is checked "
        "before it is saved — if it could not run, nothing is saved and you get every reason at "
        "once. Fields: name, kind and reason always; then by kind — agent: prompt (+ optional "
        "model); shell: command; api: url (+ method, body). schedule is a 5-field cron "
        "expression (\"0 6 * * *\" = 06:00 daily) on the user's local clock, or on UTC with "
        "timezone \"utc\"; none means it runs only when the user fires it. An agent task starts "
        "each run fresh unless it has memory: memory \"new\" asks for the task's own memory, "
        "made when the user approves — use it when the work should remember across runs.";
    m.parameters = {
        parameter("name", "What the user sees in the Task Manager, e.g. \"Nightly test run\".",
                  "string", true),
        parameter("kind",
                  "\"agent\" (an agent runs a prompt), \"shell\" (a command) or \"api\" (an HTTP "
                  "call).",
                  "string", true),
        parameter("reason", "Why you propose it, in a sentence the user reads before deciding.",
                  "string", true),
        parameter("prompt", "agent: what the agent is asked each run."),
        parameter("model",
                  "agent: a model id the user has — \"claude_code:<model>\" (e.g. "
                  "\"claude_code:claude-sonnet-5-5\") runs on their Claude Code subscription; "
                  "\"acp:codex:<model>\" (e.g. \"acp:codex:gpt-6.2-sol\") runs on their own Codex "
                  "(ChatGPT plan); any other id is one of their custom models (get_task on an "
                  "existing agent task shows ids in use). Omit = the Claude Code CLI on its own "
                  "default model."),
        parameter("command", "shell: the command, run with sh -c in this project."),
        parameter("url", "api: the URL to call."),
        parameter("method", "api: GET (default), POST, PUT, PATCH or DELETE."),
        parameter("body", "api: the request body (JSON text) for POST/PUT/PATCH."),
        parameter("memory",
                  "agent: \"new\" = the task gets its own memory, made when the user approves; "
                  "each run starts with what it remembers and is written back after. Omit = no "
                  "memory, every run starts fresh."),
        parameter("schedule", "A 5-field cron expression. Omit = by hand only."),
        parameter("timezone",
                  "The clock the schedule reads: \"local\" (default, the user's machine) or "
                  "\"utc\"."),
        parameter("scope",
                  "\"project\" (default: this project's task) or \"global\" (belongs to no "
                  "project)."),
        parameter("timeout_minutes", "Stop a run after this many minutes (default 10).", "number",
                  false, Json(10)),
    };
    return m;
}

tools::ToolResult<Json> ProposeTaskTool::execute(Json params,
                                                 const tools::ExecutionContext& ctx) const {
    Asked asked;
    auto name = required_text(params, "name");
    KESTROVA_FORWARD_ERROR(name);
    asked.name = *name;
    auto reason = required_text(params, "reason");
    KESTROVA_FORWARD_ERROR(reason);
    asked.reason = *reason;
    auto kind = required_text(params, "kind");
    KESTROVA_FORWARD_ERROR(kind);
    // Lowered before kind_fields, whose comparisons are exact, so "Shell" works as "shell".
    asked.kind = platform::text::ascii_lower(*kind);

    auto fields = kind_fields(params, asked.kind);
    KESTROVA_FORWARD_ERROR(fields);
    asked.fields = std::move(*fields);

    if (auto scope = tools::filled_text_param(params, "scope")) {
        if (*scope != "global" && *scope != "project") {
            return std::unexpected(tools::ToolError::InvalidArgument(
                fmt::format("scope \"{}\" — use \"project\" or \"global\"", *scope)));
        }
        asked.global = *scope == "global";
    }
    if (auto memory = tools::filled_text_param(params, "memory")) {
        const std::string word = platform::text::ascii_lower(*memory);
        if (word == "new") {
            // Asking for memory on a non-agent task is an error and not silently dropped; "none"
            // passes for every kind and leaves the flag as it was.
            if (asked.kind != "agent") {
                return std::unexpected(tools::ToolError::InvalidArgument(
                    fmt::format("memory is for agent tasks — a {} task has none", asked.kind)));
            }
            asked.memory = true;
        } else if (word != "none") {
            return std::unexpected(tools::ToolError::InvalidArgument(
                fmt::format("memory \"{}\" — use \"new\", or omit it for none", word)));
        }
    }
    auto timeout = timeout_arg(params);
    KESTROVA_FORWARD_ERROR(timeout);
    asked.timeout_secs = timeout->value_or(600);
    asked.schedule = tools::filled_text_param(params, "schedule");
    auto zone = zone_arg(params);
    KESTROVA_FORWARD_ERROR(zone);
    asked.zone = zone->value_or(CronZone::Local);

    // One listing serves the check for a waiting duplicate, the free id and the note about a task
    // of the same name, so all three see the same state.
    auto docs = list(seams_.daemon);
    KESTROVA_FORWARD_ERROR(docs);

    for (const auto& doc : *docs) {
        // Only a task still holding a proposal blocks the new one. A plain task of the same name
        // doesn't, and is mentioned in the reply instead.
        if (!has_proposal(doc) || !same_name(doc, asked.name)) continue;
        if (const std::string* id = text_at(doc, "id")) {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "you already proposed a task named \"{}\" (id {}) and it is still waiting for "
                "the user's approval — don't propose it again; tell the user it is waiting",
                asked.name, *id)));
        }
        break;
    }

    const std::string id = new_id(*docs, asked.name);
    const std::string by = proposer(ctx);
    const std::string root = tools::display(ctx.workspace_root);
    // Read once, so created_at and proposed_at are identical.
    const std::string stamp = DateTime::from_system(seams_.clock()).to_rfc3339_offset();

    Json triggers = Json::array();
    if (asked.schedule) {
        triggers.push_back(TriggerSpec{TriggerSpec::Cron{*asked.schedule, asked.zone}}.write());
    }
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["id"] = id;
    doc["name"] = asked.name;
    doc["kind"] = asked.kind;
    doc["payload"] = payload_of(asked.kind, asked.fields);
    // An api task gets a null workdir, the other kinds the workspace root. In the scope below, an
    // empty object stands for a global task.
    doc["execution"] = Json{{"workdir", asked.kind == "api" ? Json(nullptr) : Json(root)},
                            {"env", Json::object()},
                            {"timeout_secs", asked.timeout_secs},
                            {"overlap", "skip"}};
    doc["scope"] = asked.global ? Json::object() : Json{{"project", root}};
    doc["triggers"] = std::move(triggers);
    // Stored switched off, along with the proposal below, so that the task is held back until the
    // user decides.
    doc["enabled"] = false;
    doc["origin"] = Json{{"created_by", by}, {"created_at", stamp}};
    doc["proposal"] =
        Json{{"by", by},
             {"conversation_id", ctx.conversation_id ? Json(*ctx.conversation_id) : Json(nullptr)},
             {"reason", asked.reason},
             {"proposed_at", stamp},
             {"memory", asked.memory}};

    // Two different failures: the error means the check itself could not be made, while a filled
    // list means the check found reasons against the task. Both end the call before put, so
    // nothing is stored.
    auto problems = tasks::validate(doc, seams_.daemon);
    KESTROVA_FORWARD_ERROR(problems);
    if (!problems->empty()) {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "nothing was proposed — the task could not run as written:\n{}\nFix these and "
            "propose again.",
            fmt::join(*problems, "\n"))));
    }
    if (auto stored = put(doc, seams_.daemon); !stored) {
        return std::unexpected(stored.error());
    }

    const std::string fires = asked.schedule
                                  ? fmt::format("on schedule `{}`{}", *asked.schedule,
                                                asked.zone == CronZone::Utc ? " UTC" : "")
                                  : std::string("by hand only");
    // Searches the listing made before put, so the task just stored can't be found as its own
    // namesake. Tasks that hold a proposal are passed over.
    std::optional<std::string> existing;
    for (const auto& other : *docs) {
        if (has_proposal(other) || !same_name(other, asked.name)) continue;
        if (const std::string* other_id = text_at(other, "id")) existing = *other_id;
        break;
    }
    std::string text = fmt::format(
        "Proposed \"{}\" (id {}) — a {} task, {}. It is waiting in the Task Manager for the "
        "user's approval and cannot run until they approve it. Tell the user what you proposed "
        "and why; they can approve or reject it on the card in this chat or in the Task Manager.",
        asked.name, id, asked.kind, fires);
    if (asked.memory) text += " It asks for its own memory, made when the user approves.";
    if (existing) {
        text += fmt::format(
            " Note: a task with this name already exists (id {}) — say whether this one replaces "
            "it.",
            *existing);
    }
    // The "proposal" object repeats the facts as separate values, so a reader of the reply needn't
    // take them out of the text.
    return Json{{"text", text},
                {"proposal", Json{{"task_id", id},
                                  {"name", asked.name},
                                  {"kind", asked.kind},
                                  {"fires", fires},
                                  {"reason", asked.reason},
                                  {"runs", asked.what_it_runs()},
                                  {"memory", asked.memory}}}};
}

}  // namespace kestrova::tasks
