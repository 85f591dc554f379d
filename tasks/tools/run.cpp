/*
 * Finds one task run and renders its recorded steps as text, a page at a time. execute settles
 * which run is meant, from the task's latest runs or from the time that before_bound reads out of
 * the run id, then fetches up to kPage events after the given step. render_run writes a heading,
 * turns events into lines through event_line and stops at a full budget. The step number it then
 * prints comes back as after_seq in the next call, which is the only state carried between pages.
 * Data, files and output follow on the last page.
 */
#include "tasks/tools/run.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "agent_tools/libraries/server_door.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tasks/datetime.h"
#include "tasks/tools/queries.h"
#include "tasks/tools/wording.h"

namespace kestrova::tasks {

namespace {

// Bytes of text at which a page breaks off. The heading and the step lines count towards it, but
// not what follows the steps.
constexpr std::size_t kBudget = 20000;
// Serves both as the limit asked of the server and as the mark of a full page in render_run, so
// the two uses must stay equal.
constexpr std::size_t kPage = 2000;

std::optional<std::int64_t> whole_i64(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    return std::nullopt;
}

bool blank(std::string_view s) {
    return platform::text::trim_unicode(s).empty();
}

// Gives the text for one event, or an empty string for an event that is not shown. An event
// without a text "event_type" falls through the named cases to the general one at the end.
std::string event_line(const Json& event, std::int64_t seq) {
    const Json& payload = member(event, "payload");
    const std::string* type = text_at(event, "event_type");
    const std::string kind = type ? *type : std::string();
    std::string node;
    if (const std::string* id = text_at(payload, "node_id"); id && !id->empty()) {
        node = fmt::format(" [{}]", *id);
    }
    std::string took;
    if (auto ms = platform::json::whole_number(member(payload, "duration_ms")))
        took = fmt::format(", {} ms", *ms);

    if (type && kind == "gap") {
        return fmt::format("{} ({} steps were lost before they reached the server)", seq,
                           platform::json::whole_number(member(payload, "dropped")).value_or(0));
    }
    if (type && kind == "prompt") {
        return fmt::format("{} prompt:\n{}", seq, indent(cut(text_or(payload, "text", ""), 4000)));
    }
    if (type && kind == "llm_text") {
        const std::string* text = text_at(payload, "text");
        if (!text || blank(*text)) return std::string();
        return fmt::format("{} agent{}: {}", seq, node, cut(*text, 4000));
    }
    // These give no line, yet the caller still counts their step as read.
    if (type && (kind == "LlmDelta" || kind == "run_started" || kind == "leg_finished")) {
        return std::string();
    }
    if (type && kind == "tool_started") {
        std::string input;
        // Input given as text is used as it stands, other values are dumped as JSON, and only an
        // absent or null input falls back to the preview.
        const Json& in = member(payload, "input");
        if (in.is_string()) {
            input = in.get<std::string>();
        } else if (!in.is_null()) {
            input = platform::json::dump(in);
        } else {
            input = text_or(payload, "input_preview", "");
        }
        return fmt::format("{} → {}({})", seq, text_or(payload, "name", "?"), cut(input, 400));
    }
    if (type && kind == "tool_finished") {
        const Json& is_error = member(payload, "is_error");
        // Only a true boolean marks an error; a missing or odd value reads as "ok".
        const bool failed = is_error.is_boolean() && is_error.get<bool>();
        return fmt::format("{} ← {} {}{}: {}", seq, text_or(payload, "name", "?"),
                           failed ? "error" : "ok", took,
                           cut(text_or(payload, "result_preview", "(no result recorded)"), 800));
    }
    if (type && kind == "run_finished") return fmt::format("{} the run ended", seq);
    if (type && kind == "BeforeToolCall") {
        return fmt::format("{} →{} {}({})", seq, node, text_or(payload, "tool_name", "?"),
                           cut(text_or(payload, "tool_args", ""), 400));
    }
    if (type && kind == "AfterToolCall") {
        const Json& success = member(payload, "success");
        // The test is the reverse of the one for tool_finished: only an explicit false is an
        // error, so a missing "success" reads as "ok".
        const bool failed = success.is_boolean() && !success.get<bool>();
        return fmt::format("{} ←{} {} {}{}: {}", seq, node, text_or(payload, "tool_name", "?"),
                           failed ? "error" : "ok", took, cut(text_or(payload, "result", ""), 800));
    }
    // Other kinds are shown raw, so an event type unknown here still leaves a trace. The payload
    // is copied because keys are erased from it; a node_id text already stands in the brackets.
    Json shown = payload;
    if (shown.is_object()) {
        for (const char* key : {"type", "run_id", "task_id", "node_id"}) shown.erase(key);
        if (shown.empty()) return fmt::format("{} {}{}", seq, kind, node);
    }
    return fmt::format("{} {}{}: {}", seq, kind, node, cut(platform::json::dump(shown), 300));
}

}  // namespace

// Reads the number after "run-" as milliseconds since 1970 and gives the moment one millisecond
// later, so that a strict "before" filter still takes in the run itself. "run-1700000000000-ab"
// gives 1700000000001, that is second 1700000000 with 1 ms left over. An id of another form gives
// none.
std::optional<std::string> before_bound(std::string_view run_id) {
    if (!run_id.starts_with("run-")) return std::nullopt;
    std::string_view number = run_id.substr(4);
    number = number.substr(0, number.find('-'));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // Only digits are left by now, so what fails here is a number too large for 64 bits.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // The calendar runs from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z.
    constexpr std::int64_t kFirst = -62167219200000;
    constexpr std::int64_t kLast = 253402300799999;
    // Testing ms against kLast before adding 1 keeps the sum from overflowing and the result
    // within the calendar.
    if (ms >= kLast || ms + 1 < kFirst) return std::nullopt;
    const std::int64_t next = ms + 1;
    std::int64_t secs = next / 1000;
    std::int64_t rest = next % 1000;
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    return DateTime(secs, static_cast<std::uint32_t>(rest) * 1'000'000).to_rfc3339_millis();
}

std::string render_run(const Json& run, const std::vector<Json>& events, std::int64_t after) {
    const std::string* started = text_at(run, "started_at");
    const std::string* finished = text_at(run, "finished_at");
    std::string took;
    if (started && finished) {
        if (auto ms = millis_between(*started, *finished)) {
            // A finish earlier than the start is shown as a duration of zero.
            took = fmt::format(", took {}", duration_words(*ms < 0 ? 0 : *ms));
        }
    }
    const Json& state = member(run, "state");
    std::string out = fmt::format(
        "Run {} of task {} (id {}) — {}\nStarted {}{}, {}\n", text_or(run, "id", "?"),
        text_or(run, "task_name", "?"), text_or(run, "task_id", "?"), state_words(state),
        started ? when(*started) : std::string(), took, fired_by_words(member(run, "fired_by")));

    const Json& usage = member(run, "usage");
    const std::uint64_t legs = platform::json::whole_number(member(usage, "legs")).value_or(0);
    const std::uint64_t calls =
        platform::json::whole_number(member(usage, "tool_calls")).value_or(0);
    if (legs > 0 || calls > 0) {
        const Json& cost = member(usage, "cost_usd");
        char cost_text[64];
        std::snprintf(cost_text, sizeof cost_text, "%.4f",
                      cost.is_number() ? cost.get<double>() : 0.0);
        out += fmt::format(
            "Used: {} model calls, {} tool calls, {} tokens in / {} out, ${}\n", legs, calls,
            platform::json::whole_number(member(usage, "input_tokens")).value_or(0),
            platform::json::whole_number(member(usage, "output_tokens")).value_or(0), cost_text);
    }
    if (after >= 0) {
        // The addition is done unsigned, so the largest after_seq does not overflow. An after_seq
        // of 0 reads "from step 1 on".
        out += fmt::format("(the record from step {} on)\n", static_cast<std::uint64_t>(after) + 1);
    }
    out += "\n";

    std::int64_t last = after;
    bool any_line = false;
    // A full page may have more events behind it, so the record is said to go on. With exactly
    // 2000 events in all, the next call gets an empty page and prints the ending.
    bool page_ends = events.size() >= kPage;
    for (const auto& event : events) {
        const auto seq_value = whole_i64(member(event, "seq"));
        const std::int64_t seq = seq_value.value_or(-1);
        const std::string line = event_line(event, seq);
        if (!line.empty()) {
            // With 19,800 bytes written, a line of 300 would reach 20,100, so the page breaks
            // before it. last still names an earlier step, and the next call starts again with
            // this event.
            if (out.size() + line.size() > kBudget) {
                page_ends = true;
                break;
            }
            out += line;
            out += '\n';
            any_line = true;
        }
        // Moved on for events without a line too, or a next page could fetch them again. An event
        // without a whole "seq" leaves it as it was.
        if (seq_value) last = *seq_value;
    }
    if (page_ends) {
        out += fmt::format(
            "\n… the record goes on. Call read_task_run again with run: \"{}\" and after_seq: "
            "{}.\n",
            text_or(run, "id", "?"), last);
        return out;
    }

    const bool running = text_at(state, "state") && *text_at(state, "state") == "running";
    // Said only when reading from the start; a later page may be empty just because the one before
    // it was exactly full.
    if (after == -1 && !any_line && !running) {
        out +=
            "No steps were recorded for this run (a shell task records only its output; an older "
            "run's record may have expired).\n";
    }
    if (running) out += "It is still running; read it again later for the rest.\n";
    const Json& result = member(run, "result");
    const Json& data = member(result, "data");
    if (!data.is_null()) {
        out += fmt::format("\nIt returned (data):\n{}\n",
                           indent(cut(platform::json::dump(data, 2), 6000)));
    }
    const Json& files = member(result, "files");
    if (files.is_array() && !files.empty()) {
        out += "Files it left in its run folder:\n";
        for (const auto& file : files) {
            const std::string* kind = text_at(file, "kind");
            out += fmt::format("  {} ({}{} bytes)\n", text_or(file, "path", "?"),
                               kind ? *kind + ", " : std::string(),
                               platform::json::whole_number(member(file, "bytes")).value_or(0));
        }
    }
    if (const std::string* tail = text_at(run, "output_tail"); tail && !blank(*tail)) {
        out += fmt::format("\nIts output (the tail):\n{}\n", indent(cut(*tail, 6000)));
    }
    return out;
}

tools::ToolMetadata ReadTaskRunTool::metadata() const {
    tools::ToolMetadata m;
    m.name = "read_task_run";
    m.category = "tasks";
    m.description =
        "What a TASK RUN did, step by step: its prompt, the agent's words, each tool call with "
        "its input and result, a flow's steps, how it ended and why, what it cost, the data and "
        "files it returned, and its output. Name the task (id or name) for its latest run, or "
        "give run (a run id from get_task) for that one. A long run comes in pages: when the "
        "answer says so, call again with after_seq. Read-only.";
    m.parameters = {
        parameter("task", "The task's id or name — reads its latest run, or helps find `run`."),
        parameter("run", "A run id (run-…), from get_task or the user."),
        parameter("after_seq",
                  "Read the record from after this step on — the paging the answer asks for on "
                  "a long run.",
                  "integer"),
    };
    return m;
}

tools::ToolResult<Json> ReadTaskRunTool::execute(Json params,
                                                 const tools::ExecutionContext&) const {
    std::int64_t after = -1;
    if (params.is_object()) {
        if (auto it = params.find("after_seq"); it != params.end()) {
            // A negative number or a value that is no whole number is ignored, and the record is
            // read from its start.
            if (auto v = whole_i64(*it); v && *v >= 0) after = *v;
        }
    }
    const auto run_text = tools::filled_text_param(params, "run");
    const auto task_text = tools::filled_text_param(params, "task");
    if (!run_text && !task_text) {
        return std::unexpected(tools::ToolError::InvalidArgument(
            "name the task (its id or name) for its latest run, or give run: a run id"));
    }

    std::optional<Json> record;
    // A run id given along with the task is sought among its 100 latest runs first. A miss is no
    // error here but leaves record empty for the search by time below.
    if (task_text) {
        auto docs = fetch_docs();
        KESTROVA_FORWARD_ERROR(docs);
        auto picked = find_task(*docs, *task_text);
        KESTROVA_FORWARD_ERROR(picked);
        const std::string* id = text_at(**picked, "id");
        const std::string id_text = id ? *id : std::string();
        auto runs = runs_of(id_text, run_text ? 100 : 1);
        KESTROVA_FORWARD_ERROR(runs);
        if (!run_text) {
            if (runs->empty()) {
                return std::unexpected(tools::ToolError::InvalidArgument(
                    fmt::format("task {} has never run", id_text)));
            }
            record = std::move(runs->front());
        } else {
            for (auto& r : *runs) {
                if (const std::string* rid = text_at(r, "id"); rid && *rid == *run_text) {
                    record = std::move(r);
                    break;
                }
            }
        }
    }
    // Reached only with run_text set: with a task alone, record has been filled or the function
    // has returned. The uses of *run_text below depend on that.
    if (!record) {
        const auto not_found = [&] {
            return std::unexpected(tools::ToolError::InvalidArgument(fmt::format(
                "no run \"{}\" on this account — get_task lists a task's last runs", *run_text)));
        };
        auto before = before_bound(*run_text);
        if (!before) return not_found();
        // Several runs can share a millisecond, so more than one is asked for and the exact id
        // picks among them.
        auto runs = list_runs({{"limit", "20"}, {"before", *before}});
        KESTROVA_FORWARD_ERROR(runs);
        for (auto& r : *runs) {
            if (const std::string* rid = text_at(r, "id"); rid && *rid == *run_text) {
                record = std::move(r);
                break;
            }
        }
        if (!record) return not_found();
    }

    const std::string* rid = text_at(*record, "id");
    // The id is encoded as one path segment, so a slash or question mark in it cannot change which
    // address is called.
    const std::string path =
        fmt::format("/api/v1/tasks/runs/{}/events",
                    platform::url::encode_path_segment(rid ? *rid : std::string()));
    auto answer = tools::call(
        "read the run's record", path,
        tools::Get{{{"after_seq", std::to_string(after)}, {"limit", std::to_string(kPage)}}});
    KESTROVA_FORWARD_ERROR(answer);
    const std::vector<Json> events = rows(std::move(*answer), "events");
    return Json{{"text", render_run(*record, events, after)}};
}

}  // namespace kestrova::tasks
