/*
 * Turns a tool call into a request to edit, switch, delete or run a task, and stores that request
 * in the task's document for the user to decide. execute finds the task in the daemon's list,
 * refuses states in which nothing may be asked, and builds a Change. For an edit, read_patch
 * collects the differences, diff_lines words them against the old document, and the daemon's check
 * runs on a patched copy. The put comes last, so a refusal before it stores nothing. The document
 * sent back is the daemon's own JSON plus the request, not the parsed record.
 */
#include "tasks/tools/change.h"

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"
#include "tasks/datetime.h"
#include "tasks/tools/propose.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/wording.h"

namespace kestrova::tasks {

namespace {

// Used in both the parameter's description and the error for an unknown word, so the two name the
// same choices.
constexpr std::string_view kWordList =
    "\"edit\", \"enable\", \"disable\", \"delete\" or \"run_now\"";
// The fields that belong to particular kinds, in the order they are tested for a task of any other
// kind. The first one given is the one named in the error: with both "command" and "prompt", that
// is "prompt".
constexpr std::string_view kFieldOrder[] = {"prompt", "model", "command", "url", "method", "body"};

std::string minutes_or_seconds(std::uint64_t secs) {
    // Whole minutes are shown as minutes, anything else as seconds: 1800 gives "30 min", 90 gives
    // "90 s".
    if (secs % 60 == 0) return fmt::format("{} min", secs / 60);
    return fmt::format("{} s", secs);
}

bool is_cron(const TriggerSpec& t) {
    return std::holds_alternative<TriggerSpec::Cron>(t.value);
}

}  // namespace

// Makes a value fit on one line of the diff. A string is shown without quotes and anything else as
// its JSON text; up to 160 characters stay whole, and a longer text is cut there and gets an
// ellipsis.
std::string shown(const Json& value) {
    const std::string text =
        value.is_string() ? value.get<std::string>() : platform::json::dump(value);
    if (platform::text::count_scalars(text) <= 160) return text;
    // The first 160 characters.
    std::size_t at = 0;
    // Each round steps over one lead byte and then its UTF-8 continuation bytes, which have the
    // form 10xxxxxx, so the cut cannot split a character. A two-byte "é" moves `at` by 2 in one
    // round, and 160 of them end at byte 320.
    for (int n = 0; n < 160 && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return fmt::format("{}…", std::string_view(text).substr(0, at));
}

// Only cron triggers are worded, so a task that has just other triggers also reads "by hand".
// Local time is the unmarked case: a UTC schedule reads "`0 9 * * *` UTC", a local one has no
// suffix.
std::string schedule_words(const std::vector<TriggerSpec>& triggers) {
    std::vector<std::string> words;
    for (const auto& t : triggers) {
        if (const auto* c = std::get_if<TriggerSpec::Cron>(&t.value)) {
            words.push_back(fmt::format("`{}`{}", c->expr, c->tz == CronZone::Utc ? " UTC" : ""));
        }
    }
    if (words.empty()) return "by hand";
    return fmt::format("{}", fmt::join(words, ", "));
}

// Collects only what the call changes, so an absent field in the patch means the task keeps its
// value. The result may be empty; execute refuses that. The document is only read here, for its
// kind, name and current triggers.
tools::ToolResult<TaskPatch> read_patch(const Json& params, const TaskDocument& doc) {
    TaskPatch patch;
    Json fields = Json::object();
    if (doc.kind == "agent" || doc.kind == "shell" || doc.kind == "api") {
        // Kinds with fields of their own have them read by kind_fields. For any other kind a field
        // from kFieldOrder is an error, so the caller learns that it cannot be changed and is not
        // left to think it was.
        auto f = kind_fields(params, doc.kind);
        KESTROVA_FORWARD_ERROR(f);
        fields = std::move(*f);
    } else {
        for (auto field : kFieldOrder) {
            if (tools::filled_text_param(params, field)) {
                return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                    "\"{}\" can't be changed on a {} task — only its name, schedule and timeout "
                    "can",
                    field, doc.kind)));
            }
        }
    }
    Json payload = payload_of(doc.kind, fields);

    // Read before the schedule because both branches below use it. The outer layer is the error
    // and the inner one tells whether a timezone was given, which is why the value itself is
    // **zone.
    auto zone = zone_arg(params);
    KESTROVA_FORWARD_ERROR(zone);

    if (auto schedule = tools::filled_text_param(params, "schedule")) {
        // A new schedule replaces all cron triggers with one and keeps the others in their order:
        // [cron A, event, cron B] with a new cron C becomes [event, cron C]. The clock is the one
        // given, else that of the first old cron trigger, else local.
        std::vector<TriggerSpec> kept;
        std::optional<CronZone> first_zone;
        for (const auto& t : doc.triggers) {
            if (const auto* c = std::get_if<TriggerSpec::Cron>(&t.value)) {
                if (!first_zone) first_zone = c->tz;
            } else {
                kept.push_back(t);
            }
        }
        // "none", in any letter case, adds no cron trigger. The list that remains may be empty,
        // but it is still set in the patch, and that is what makes apply remove the old schedule.
        if (!platform::text::ascii_iequals(*schedule, "none")) {
            kept.push_back(TriggerSpec{TriggerSpec::Cron{
                *schedule, zone->value_or(first_zone.value_or(CronZone::Local))}});
        }
        patch.triggers = std::move(kept);
    } else if (*zone) {
        // A timezone without a schedule changes the clock of the existing cron triggers, so there
        // must be at least one.
        if (std::none_of(doc.triggers.begin(), doc.triggers.end(), is_cron)) {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "\"{}\" has no schedule, so it has no clock to change — give a schedule too",
                doc.name)));
        }
        std::vector<TriggerSpec> changed = doc.triggers;
        for (auto& t : changed) {
            if (auto* c = std::get_if<TriggerSpec::Cron>(&t.value)) c->tz = **zone;
        }
        // Comparing with the original keeps a request for the clock already in use out of the
        // patch. If nothing else was asked for, the patch stays empty and the edit is refused.
        if (changed != doc.triggers) patch.triggers = std::move(changed);
    }

    auto timeout = timeout_arg(params);
    KESTROVA_FORWARD_ERROR(timeout);
    if (*timeout) patch.timeout_secs = **timeout;

    // A name equal to the current one is not a change, so it is left out and does not count in
    // empty().
    if (auto name = tools::filled_text_param(params, "name"); name && *name != doc.name)
        patch.name = *name;
    // An empty object must not be stored, because a present payload makes empty() false even when
    // it has no keys.
    if (!payload.empty()) patch.payload = std::move(payload);
    return patch;
}

// Words each change as old and new value for the user to read. It needs the document as it was
// before the patch, since the old values come from there.
std::vector<std::string> diff_lines(const TaskDocument& doc, const TaskPatch& patch) {
    std::vector<std::string> lines;
    if (patch.name) lines.push_back(fmt::format("name: {} → {}", doc.name, *patch.name));
    if (patch.payload) {
        for (const auto& [key, value] : patch.payload->items()) {
            // A key the task does not have yet shows "(none)" as its old value. So does each key
            // when the payload is not an object, which fits apply: it discards such a payload
            // before merging.
            std::string old = "(none)";
            if (doc.payload.is_object()) {
                auto it = doc.payload.find(key);
                if (it != doc.payload.end()) old = shown(*it);
            }
            lines.push_back(fmt::format("{}: {} → {}", key, old, shown(value)));
        }
    }
    if (patch.triggers) {
        lines.push_back(fmt::format("schedule: {} → {}", schedule_words(doc.triggers),
                                    schedule_words(*patch.triggers)));
    }
    if (patch.timeout_secs) {
        // A task without a limit shows "none", so setting 1800 seconds reads "timeout: none → 30
        // min".
        const std::string old = doc.execution.timeout_secs
                                    ? minutes_or_seconds(*doc.execution.timeout_secs)
                                    : std::string("none");
        lines.push_back(
            fmt::format("timeout: {} → {}", old, minutes_or_seconds(*patch.timeout_secs)));
    }
    return lines;
}

// Describes the tool to the model that calls it. The description promises what execute enforces,
// such as one waiting request per task and the check before saving, so a change to those rules
// must be made in both places.
tools::ToolMetadata ProposeTaskChangeTool::metadata() const {
    tools::ToolMetadata m;
    m.name = "propose_task_change";
    m.category = "tasks";
    m.description =
        "PROPOSE a change to one of the user's existing TASKS — edit it, switch it on or off, "
        "delete it, or run it now. Nothing changes until the user approves; meanwhile the task "
        "keeps running as it is. One request per task at a time. list_tasks / get_task show the "
        "tasks. For an edit give only what changes: name, schedule (5-field cron, or \"none\" "
        "for by hand only), timezone (\"local\" or \"utc\"), timeout_minutes, and the kind's own "
        "fields (agent: prompt, model; shell: command; api: url, method, body). The edit is "
        "checked before it is saved — if the task could not run with it, nothing is saved and "
        "you get every reason. Say why in `reason`.";
    // The names must match the keys that execute and read_patch look up. The three marked true are
    // those execute demands with required_text; the rest matter only for an edit and are not read
    // for the other changes.
    m.parameters = {
        parameter("task", "The task's id or name (list_tasks shows both).", "string", true),
        parameter("change", fmt::format("What to do: {}.", kWordList), "string", true),
        parameter("reason", "Why, in a sentence the user reads before deciding.", "string", true),
        parameter("name", "edit: the new name."),
        parameter("schedule",
                  "edit: a new 5-field cron, or \"none\" to make it by hand only. Its other "
                  "triggers (events) are kept."),
        parameter("timezone",
                  "edit: the clock the schedule reads — \"local\" (the user's machine) or "
                  "\"utc\". Omit to keep the task's."),
        parameter("prompt", "edit, agent task: the new prompt."),
        parameter("model", "edit, agent task: a model id the user has."),
        parameter("command", "edit, shell task: the new command."),
        parameter("url", "edit, api task: the new URL."),
        parameter("method", "edit, api task: GET, POST, PUT, PATCH or DELETE."),
        parameter("body", "edit, api task: the new request body (JSON text)."),
        parameter("timeout_minutes", "edit: stop a run after this many minutes.", "number"),
    };
    return m;
}

tools::ToolResult<Json> ProposeTaskChangeTool::execute(Json params,
                                                       const tools::ExecutionContext& ctx) const {
    auto task_text = required_text(params, "task");
    KESTROVA_FORWARD_ERROR(task_text);
    auto reason = required_text(params, "reason");
    KESTROVA_FORWARD_ERROR(reason);
    auto change_text = required_text(params, "change");
    KESTROVA_FORWARD_ERROR(change_text);
    // Lower-cased once, so "Delete" and "DELETE" match the comparisons below. The error for an
    // unknown word shows this form too.
    const std::string word = platform::text::ascii_lower(*change_text);

    auto docs = list(seams_.daemon);
    KESTROVA_FORWARD_ERROR(docs);
    auto picked = find_task(*docs, *task_text);
    KESTROVA_FORWARD_ERROR(picked);
    // A reference to the JSON that find_task picked, not a copy, so the list has to stay in scope
    // until `stored` is made from it.
    const Json& original = **picked;
    auto read = TaskDocument::read(original);
    // Reported as internal because the document came from the daemon: the caller cannot mend this
    // by changing its arguments.
    if (!read) {
        return std::unexpected(tools::ToolError::Internal(
            fmt::format("read the task: the daemon's document did not parse: {}", read.error())));
    }
    const TaskDocument& doc = *read;

    // The state checks run before the word is examined. A task that is itself still a proposal
    // refuses every change, deletion included.
    if (doc.proposal) {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "\"{}\" is still a proposal waiting for the user's approval — it can't be changed "
            "until they decide",
            doc.name)));
    }
    // Deleting is the one change an archived task still accepts.
    if (doc.archived_at && word != "delete") {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "\"{}\" is archived — the user put it away. Tell them; only they can restore it "
            "(Task Manager → Archived)",
            doc.name)));
    }
    // Only a pending request blocks a new one. An approved or rejected request may remain in the
    // document and is replaced when the new one is stored.
    if (doc.change_request && doc.change_request->status == ChangeStatus::Pending) {
        return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
            "a change to \"{}\" is already waiting for the user's decision — don't ask again; "
            "tell the user it is waiting",
            doc.name)));
    }

    // Each branch that succeeds fills all three: the change to store, the wording for "Asked to
    // ...", and the lines that tell the user what would happen. The patch stays empty except for
    // an edit.
    Change change;
    std::string action;
    std::vector<std::string> lines;
    if (word == "enable") {
        if (doc.enabled) {
            return std::unexpected(tools::ToolError::InvalidArgument(
                fmt::format("\"{}\" is already {} — nothing to ask for", doc.name, "on")));
        }
        change.action = Change::Action::Enable;
        action = "switch on";
        lines = {"switch it on"};
    } else if (word == "disable") {
        if (!doc.enabled) {
            return std::unexpected(tools::ToolError::InvalidArgument(
                fmt::format("\"{}\" is already {} — nothing to ask for", doc.name, "off")));
        }
        change.action = Change::Action::Disable;
        action = "switch off";
        lines = {"switch it off"};
    } else if (word == "delete") {
        change.action = Change::Action::Delete;
        action = "delete";
        lines = {"delete it (its run history stays)"};
    } else if (word == "run_now" || word == "run now" || word == "run") {
        // "run now" and "run" are accepted as well, though the word list does not name them. A
        // task that is off is refused with a hint, since enabling it is a separate request.
        if (!doc.enabled) {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "\"{}\" is off, so it could not run — propose \"enable\" instead", doc.name)));
        }
        change.action = Change::Action::RunNow;
        action = "run now";
        lines = {"run it once, now"};
    } else if (word == "edit") {
        auto patch = read_patch(params, doc);
        KESTROVA_FORWARD_ERROR(patch);
        // This also catches an edit that repeats current values, such as the name the task already
        // has, because read_patch leaves those out.
        if (patch->empty()) {
            return std::unexpected(tools::ToolError::InvalidArgument(
                "an edit needs at least one thing to change — name, schedule, timezone, "
                "timeout_minutes, or the kind's own fields"));
        }
        // Worded before the patch is moved into the change below, after which its contents could
        // no longer be relied on.
        lines = diff_lines(doc, *patch);
        // The daemon checks the edited task; the edited copy itself is never stored.
        TaskDocument edited = doc;
        // Applied to the copy so that `doc` keeps the old name, which the messages below still
        // use.
        patch->apply(edited);
        auto problems = tasks::validate(edited.write(), seams_.daemon);
        KESTROVA_FORWARD_ERROR(problems);
        // A check that could not be done has already returned above. A list with entries means it
        // ran and found reasons, and all of them go back together so that the caller can mend them
        // in one go.
        if (!problems->empty()) {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "nothing was proposed — the task could not run with this edit:\n{}\nFix these "
                "and propose again.",
                fmt::join(*problems, "\n"))));
        }
        change.action = Change::Action::Edit;
        change.patch = std::move(*patch);
        action = "edit";
    } else {
        return std::unexpected(tools::ToolError::InvalidArgument(
            fmt::format("change \"{}\" — use {}", word, kWordList)));
    }

    // The clock is read once, so the id and proposed_at come from the same moment.
    const DateTime now = DateTime::from_system(seams_.clock());
    ChangeRequest request;
    request.id = fmt::format("cr-{}", now.unix_millis());
    request.by = proposer(ctx);
    request.conversation_id = ctx.conversation_id;
    request.reason = *reason;
    request.proposed_at = now;
    request.change = std::move(change);
    // decided_at is left unset, so the stored request has no such key while it waits.
    request.status = ChangeStatus::Pending;

    // The daemon's own document goes back as it came, with only its change request new: keys
    // the records do not know (a newer layout's, the daemon's own) must survive the proposal.
    Json stored = original;
    // Assigning to the key adds the request or replaces an earlier, decided one; every other key
    // of the copy stays as it was.
    stored["change_request"] = request.write();
    // A failed put returns here, so the caller is not told that something was asked when nothing
    // was stored.
    KESTROVA_TRY(put(stored, seams_.daemon));

    // The name is the current one even when the edit would rename the task, because until approval
    // the user knows it by that name.
    const std::string text = fmt::format(
        "Asked to {} \"{}\" (id {}). Nothing changes until the user approves — on the card in "
        "this chat or in the Task Manager; until then the task runs as it is. Tell the user what "
        "you asked for and why.",
        action, doc.name, doc.id);
    // The text is for the model, and "change" carries the same facts as separate values. Its
    // action is the wording, such as "switch on", while the stored request holds the word
    // "enable".
    return Json{{"text", text},
                {"change", Json{{"task_id", doc.id},
                                {"task_name", doc.name},
                                {"request_id", request.id},
                                {"action", action},
                                {"reason", *reason},
                                {"lines", lines}}}};
}

}  // namespace kestrova::tasks
