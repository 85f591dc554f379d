/*
 * Lists tasks as short text blocks, either those of the current project plus the global ones or
 * the whole account. execute reads the task documents once, filters them, asks for the newest run
 * of each task kept, reads the run counts, and only then writes the text. Losing the documents
 * fails the call, but a task whose runs can't be read still gets its block, with the failure in
 * the place of its last run.
 */
#include "tasks/tools/list.h"

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "platform/result.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/wording.h"

namespace kestrova::tasks {

tools::ToolMetadata ListTasksTool::metadata() const {
    tools::ToolMetadata m;
    m.name = "list_tasks";
    m.category = "tasks";
    m.description =
        "List the user's TASKS — the Task Manager's automations: agent prompts, shell commands, "
        "flows and API calls that run unattended, on a schedule, on an event or by hand. Each "
        "with its name and id, kind, state (on, off, archived, or proposed and waiting for the "
        "user's approval), project, how it fires, a change waiting for the user, its last run "
        "(result, when, how long, cost) and its run count. By default this project's tasks and "
        "the global ones; all: true for every project. Read-only: get_task shows one task in "
        "full, read_task_run what a run did.";
    m.parameters = {parameter(
        "all",
        "true = every task on the account, not only this project's and the global ones (default "
        "false).",
        "boolean", false, Json(false))};
    return m;
}

tools::ToolResult<Json> ListTasksTool::execute(Json params,
                                               const tools::ExecutionContext& ctx) const {
    // Only a JSON true counts; 1 or "true" falls back to the project's list. contains comes before
    // the subscript because reading a missing key of this non-const object would insert it.
    const bool all = params.is_object() && params.contains("all") && params["all"] == Json(true);
    const std::string root = tools::display(ctx.workspace_root);

    auto docs = fetch_docs();
    KESTROVA_FORWARD_ERROR(docs);
    if (docs->empty()) {
        return Json{{"text", "The user has no tasks yet. They are made in the Task Manager."}};
    }
    // These point into docs, so docs must not change while the text is being built.
    std::vector<const Json*> shown;
    for (const auto& doc : *docs) {
        if (all || in_project(doc, root)) shown.push_back(&doc);
    }

    // Three outcomes fit here: a run, a failure, or neither, which means the task has never run.
    struct LastRun {
        std::optional<Json> run;
        std::optional<std::string> failure;
    };
    std::vector<LastRun> last;
    last.reserve(shown.size());
    for (const Json* doc : shown) {
        const std::string* id = text_at(*doc, "id");
        auto runs = runs_of(id ? *id : std::string(), 1);
        LastRun entry;
        if (!runs) {
            entry.failure = runs.error().to_string();
        } else if (!runs->empty()) {
            entry.run = std::move(runs->front());
        }
        // One entry is pushed for each shown task, whatever happened, so last[i] belongs to
        // shown[i] in the loop that writes the text.
        last.push_back(std::move(entry));
    }
    const RunStats stats = fetch_stats();

    std::string text = fmt::format("{} task{} {}", shown.size(), shown.size() == 1 ? "" : "s",
                                   all ? "on the account" : "for this project and global");
    // With 7 tasks in docs and 4 shown, the heading gains "; 3 more in other projects (all: true
    // lists them)".
    if (!all && shown.size() < docs->size()) {
        text += fmt::format("; {} more in other projects (all: true lists them)",
                            docs->size() - shown.size());
    }
    text += ":\n";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Json& doc = *shown[i];
        const std::string* id = text_at(doc, "id");
        const std::string* name = text_at(doc, "name");
        const std::string* kind = text_at(doc, "kind");
        const std::string id_text = id ? *id : std::string("?");
        text += fmt::format("\n• {} (id {}) — {}, {}, {}\n  fires: {}\n", name ? *name : id_text,
                            id_text, kind ? *kind : std::string("?"), task_state_word(doc),
                            project_words(doc), triggers_words(doc));
        if (auto pending = pending_change_words(doc)) {
            text += fmt::format("  waiting for the user's decision: {}\n", *pending);
        }
        if (last[i].failure) {
            text += fmt::format("  last run: could not be read ({})\n", *last[i].failure);
        } else if (last[i].run) {
            text += fmt::format("  last run: {}\n", run_line(*last[i].run));
        } else {
            text += "  last run: it has never run\n";
        }
        // A task with no entry in the counts gets no history line.
        if (auto it = stats.find(id_text); it != stats.end()) {
            text += fmt::format("  history: {} runs, {} of them executed\n", it->second.total,
                                it->second.executed);
        }
    }
    return Json{{"text", text}};
}

}  // namespace kestrova::tasks
