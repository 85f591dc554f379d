/*
 * Builds a plain-text report on one task, found by its id or name. execute fetches the task
 * documents, picks the one asked for, then gathers its latest runs and its run counts and hands
 * everything to render_task. Failing to fetch or find the task ends the call with an error, while
 * unreadable runs or missing counts only change what the report says. render_task walks the
 * document from top to bottom and appends the parts that apply, taking everything about the
 * payload from a masked copy.
 */
#include "tasks/tools/get.h"

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/result.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/wording.h"

namespace kestrova::tasks {

namespace {

// Names the payload keys that render_task prints on lines of their own, so that the closing
// "Payload" line can leave them out. A key given its own line there must be added here too, or it
// shows twice. A kind other than agent or shell has none, so its whole payload goes to that
// closing line.
bool is_own_key(std::string_view kind, std::string_view key) {
    if (kind == "agent") {
        return key == "model" || key == "permission" || key == "max_turns" ||
               key == "memory_agent" || key == "prompt";
    }
    if (kind == "shell") return key == "cmd";
    return false;
}

// Seconds as milliseconds, held at the largest count a duration can show.
std::int64_t secs_to_ms(std::uint64_t secs) {
    // Dividing the limit first keeps the multiplication from overflowing: up to 9223372036854775
    // seconds are multiplied by 1000, and anything above yields INT64_MAX.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX) / 1000;
    if (secs > kMax) return INT64_MAX;
    return static_cast<std::int64_t>(secs * 1000);
}

}  // namespace

std::string render_task(const Json& doc, const Runs& runs, const std::optional<RunCounts>& stats) {
    const std::string* id = text_at(doc, "id");
    const std::string* name = text_at(doc, "name");
    const std::string* kind_text = text_at(doc, "kind");
    const std::string id_text = id ? *id : std::string("?");
    const std::string kind = kind_text ? *kind_text : std::string("?");
    std::string out = fmt::format("Task {} (id {}) — {}, {}, {}\n", name ? *name : id_text, id_text,
                                  kind, task_state_word(doc), project_words(doc));

    if (const std::string* archived = text_at(doc, "archived_at")) {
        out += fmt::format(
            "Archived {}: the user put it away. It cannot fire, and only they can restore it "
            "(Task Manager → Archived).\n",
            when(*archived));
    }

    const Json& proposal = member(doc, "proposal");
    if (!proposal.is_null()) {
        const std::string* by = text_at(proposal, "by");
        const std::string* at = text_at(proposal, "proposed_at");
        const std::string* reason = text_at(proposal, "reason");
        out += fmt::format("Proposed by {}{}{}\nIt cannot run until the user approves it.\n",
                           by ? *by : std::string("an agent"),
                           at ? fmt::format(", {}", when(*at)) : std::string(),
                           reason ? fmt::format(": {}", *reason) : std::string());
        const Json& memory = member(proposal, "memory");
        if (memory.is_boolean() && memory.get<bool>()) {
            out += "It asks for its own memory, made when the user approves.\n";
        }
    }

    const Json& request = member(doc, "change_request");
    // A pending change wins over the status line. The second branch covers a request that yields
    // no pending words but still holds a status, so the last request stays visible.
    if (auto pending = pending_change_words(doc)) {
        const std::string* reason = text_at(request, "reason");
        out += fmt::format("A change is waiting for the user's decision: {}{}\n", *pending,
                           reason ? fmt::format(" — {}", *reason) : std::string());
    } else if (const std::string* status = text_at(request, "status")) {
        const std::string* by = text_at(request, "by");
        const std::string* action = text_at(member(request, "change"), "action");
        out += fmt::format("Last change asked{}: {}, {}\n",
                           by ? fmt::format(" by {}", *by) : std::string(),
                           action ? underscores_to_blanks(*action) : std::string("?"), *status);
    }

    const std::string* project = text_at(member(doc, "scope"), "project");
    if (project && !project->empty()) out += fmt::format("Project path: {}\n", *project);

    out += fmt::format("Fires: {}\n", triggers_words(doc));

    const Json& execution = member(doc, "execution");
    // The phrases are collected first so that commas fall only between those present. With a
    // workdir of /srv/app, no timeout and an overlap of "skip" the line reads "Runs in /srv/app,
    // when it fires while still running: skip".
    std::vector<std::string> phrases;
    const std::string* workdir = text_at(execution, "workdir");
    phrases.push_back(workdir && !workdir->empty() ? fmt::format("in {}", *workdir)
                                                   : std::string("with no folder set"));
    if (auto timeout = platform::json::whole_number(member(execution, "timeout_secs"))) {
        phrases.push_back(fmt::format("stopped after {}", duration_words(secs_to_ms(*timeout))));
    }
    if (const std::string* overlap = text_at(execution, "overlap")) {
        phrases.push_back(fmt::format("when it fires while still running: {}", *overlap));
    }
    out += fmt::format("Runs {}\n", fmt::join(phrases, ", "));

    // The payload lines below read this masked copy and not doc, since a value taken from doc
    // would bypass the masking. The text_at pointers in this block point into the copy, so it has
    // to live as long as they do.
    const Json payload = masked(member(doc, "payload"));
    if (kind == "agent") {
        if (const std::string* model = text_at(payload, "model")) {
            out += fmt::format("Model: {}\n", *model);
        }
        if (const std::string* permission = text_at(payload, "permission")) {
            out += fmt::format("Permission: {}\n", *permission);
        }
        if (auto turns = platform::json::whole_number(member(payload, "max_turns"))) {
            out += fmt::format("Max turns: {}\n", *turns);
        }
        if (const std::string* memory = text_at(payload, "memory_agent")) {
            out += fmt::format(
                "Memory: wears memory agent {} — each run starts with what that agent remembers, "
                "and what the run learned is written back after it, so the task remembers across "
                "runs\n",
                *memory);
        } else {
            out +=
                "Memory: none — each run starts fresh (the user can give it one in the Task "
                "Manager)\n";
        }
        if (const std::string* prompt = text_at(payload, "prompt")) {
            // The cut comes before the indent, so the 6000 limit counts the prompt's own text and
            // not the added indentation.
            out += fmt::format("Prompt:\n{}\n", indent(cut(*prompt, 6000)));
        }
    } else if (kind == "shell") {
        if (const std::string* cmd = text_at(payload, "cmd")) {
            out += fmt::format("Command: {}\n", cut(*cmd, 6000));
        }
    }
    // What has no line of its own is gathered here as JSON. For a shell payload with "cmd" and
    // "env", "cmd" is dropped as already printed and only "env" remains; with "cmd" alone, rest is
    // empty and no line is written.
    if (payload.is_object()) {
        Json rest = Json::object();
        for (const auto& [key, value] : payload.items()) {
            if (!is_own_key(kind, key)) rest[key] = value;
        }
        if (!rest.empty()) {
            out += fmt::format("Payload: {}\n", cut(platform::json::dump(rest), 2000));
        }
    } else if (!payload.is_null()) {
        out += fmt::format("Payload: {}\n", cut(platform::json::dump(payload), 2000));
    }

    const Json& result = member(doc, "result");
    // Only the mode "data" gets a line. The keys of the shape are listed without their values, and
    // a missing, empty or non-object shape gets the general wording.
    if (const std::string* mode = text_at(result, "mode"); mode && *mode == "data") {
        const Json& shape = member(result, "shape");
        if (shape.is_object() && !shape.empty()) {
            std::vector<std::string> keys;
            for (const auto& [key, ignored] : shape.items()) keys.push_back(key);
            out += fmt::format("Returns data (set_result), with the keys: {}\n",
                               fmt::join(keys, ", "));
        } else {
            out += "Returns data (set_result), in a shape of its own\n";
        }
    }

    const Json& origin = member(doc, "origin");
    if (const std::string* by = text_at(origin, "created_by")) {
        const std::string* at = text_at(origin, "created_at");
        out +=
            fmt::format("Made by {}{}\n", *by, at ? fmt::format(", {}", when(*at)) : std::string());
    }

    // Missing counts leave the line out instead of showing zeros.
    if (stats) {
        out +=
            fmt::format("History: {} runs, {} of them executed\n", stats->total, stats->executed);
    }

    // Runs holds either the list or a failure text. Testing for the text first keeps a failed read
    // from being reported as "It has never run."
    if (const auto* failure = std::get_if<std::string>(&runs)) {
        out += fmt::format("Its runs could not be read: {}\n", *failure);
    } else {
        const auto& list = std::get<std::vector<Json>>(runs);
        if (list.empty()) {
            out += "It has never run.\n";
        } else {
            out += "Last runs, newest first:\n";
            for (const auto& run : list) out += fmt::format("  {}\n", run_line(run));
        }
    }
    out += "read_task_run shows what a run did, step by step.";
    return out;
}

tools::ToolMetadata GetTaskTool::metadata() const {
    tools::ToolMetadata m;
    m.name = "get_task";
    m.category = "tasks";
    m.description =
        "One TASK in full: what it does (an agent's prompt, model and permission; a shell "
        "command; a flow; …), its memory, how it fires, where it runs and its limits, what a run "
        "returns (text, or data in a shape), whether it is archived or a proposal, a change "
        "waiting for the user, who made it, its run count and its last five runs. Give its id "
        "or its name (list_tasks shows both). Secrets in the task (keys, tokens, env and header "
        "values) are hidden. Read-only: read_task_run shows what a run did.";
    m.parameters = {parameter("task", "The task's id or its name.", "string", true)};
    return m;
}

tools::ToolResult<Json> GetTaskTool::execute(Json params, const tools::ExecutionContext&) const {
    auto text = tools::filled_text_param(params, "task");
    if (!text) {
        return std::unexpected(
            tools::ToolError::InvalidArgument("a \"task\" argument (its id or name) is required"));
    }
    auto docs = fetch_docs();
    KESTROVA_FORWARD_ERROR(docs);
    auto picked = find_task(*docs, *text);
    KESTROVA_FORWARD_ERROR(picked);
    // doc is reached through picked, which was found in docs, so docs must stay unchanged until
    // the report is built.
    const Json& doc = **picked;
    const std::string* id = text_at(doc, "id");
    const std::string id_text = id ? *id : std::string();

    Runs runs = std::vector<Json>{};
    // A failed read of the runs is turned into text for the report, so the task itself can still
    // be shown. The limit of 5 matches the "last five runs" promised in metadata.
    if (auto listed = runs_of(id_text, 5)) {
        runs = std::move(*listed);
    } else {
        runs = listed.error().to_string();
    }
    const RunStats stats = fetch_stats();
    std::optional<RunCounts> counts;
    if (auto it = stats.find(id_text); it != stats.end()) counts = it->second;
    return Json{{"text", render_task(doc, runs, counts)}};
}

}  // namespace kestrova::tasks
