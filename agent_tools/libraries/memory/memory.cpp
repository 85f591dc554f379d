/*
 * Writes and reads single long-term memories through the service client, and registers these tools
 * together with the two for standing orders. Both execute methods take the same path: check the
 * text arguments, resolve the agent id, make one client call, then turn the answer into a "text"
 * sentence for the model. A failure at any step is returned at once, so a bad argument is reported
 * before the memory call is made. The tools keep no state between calls.
 */
#include "agent_tools/libraries/memory/memory.h"

#include <algorithm>
#include <memory>

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/memory/client.h"
#include "agent_tools/libraries/memory/pin.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::memory {

void register_memory_tools(ToolRegistry& registry) {
    registry.register_tool(std::make_shared<RecallMemoryTool>());
    registry.register_tool(std::make_shared<CarveMemoryTool>());
    registry.register_tool(std::make_shared<PinStandingOrderTool>());
    registry.register_tool(std::make_shared<UnpinStandingOrderTool>());
}

namespace {

// Builds the one wording both tools use, so missing("body") reads: a non-empty "body" argument is
// required.
ToolError missing(std::string_view key) {
    return ToolError::InvalidArgument("a non-empty \"" + std::string(key) +
                                      "\" argument is required");
}

// The date of a time stamp: its first ten bytes, cut back to a character boundary.
std::string date_of(std::string_view stamp) {
    // The cut respects characters because the result goes into JSON text, which must stay valid
    // UTF-8. In "2024-03-0é" the é takes bytes ten and eleven, so the date becomes "2024-03-0".
    return std::string(platform::text::cut_at_boundary(stamp, 10));
}

}  // namespace

// The parameter names must match the keys execute looks up. "type" is renamed on its way to the
// service, where it is "mem_type".
ToolMetadata CarveMemoryTool::metadata() const {
    return ToolMetadata{
        "carve_memory",
        "Write one memory to your own long-term memory for this project. Use it FREELY, the "
        "moment something durable happens: a decision and its why, a correction, a preference "
        "the user states, a dead end and why it failed, an invariant worth keeping. You do not "
        "need permission and you do not need to be asked — a memory you don't carve is lost when "
        "this conversation ends. Carving to a name that already exists OVERWRITES it, so pick a "
        "fresh kebab-case name unless you mean to revise. Don't narrate the carve; just do it "
        "and keep going.",
        "memory",
        {
            ToolParameter{"name",
                          "Short kebab-case slug — the handle you'll recall it by, e.g. "
                          "\"decision-postgres-over-sqlite\".",
                          "string", std::nullopt, true},
            ToolParameter{"description",
                          "One line summarising the memory. THIS is what future recall matches "
                          "on, so write it as the answer to the question you'd be asking.",
                          "string", std::nullopt, true},
            ToolParameter{"body",
                          "The memory itself. Be concrete — future-you has none of this context. "
                          "For feedback or decisions, include the WHY and how to apply it.",
                          "string", std::nullopt, true},
            ToolParameter{"type", "one of: user, feedback, project, reference, episodic, insight.",
                          "string", std::nullopt, false},
            ToolParameter{"importance", "0.0-1.0. Higher surfaces more readily in later recall.",
                          "number", std::nullopt, false},
        }};
}

ToolResult<Json> CarveMemoryTool::execute(Json params, const ExecutionContext& ctx) const {
    // The three texts are checked in this order and the first bad one ends the call, so a call
    // lacking all of them hears about "name" alone.
    auto name = filled_text_param(params, "name");
    if (!name) return std::unexpected(missing("name"));
    auto description = filled_text_param(params, "description");
    if (!description) return std::unexpected(missing("description"));
    auto body_text = filled_text_param(params, "body");
    if (!body_text) return std::unexpected(missing("body"));

    Json body = {{"name", *name},
                 {"description", *description},
                 {"body", *body_text},
                 {"project_tag", project_label(ctx.workspace_root)},
                 {"project_path", display(ctx.workspace_root)}};
    if (auto it = params.find("type");
        it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        // Passed on exactly as given, without a check against the list in metadata. A type that is
        // empty or not a string is left out and the carve still goes ahead.
        body["mem_type"] = *it;
    }
    if (auto it = params.find("importance"); it != params.end() && it->is_number()) {
        // Out-of-range numbers are pulled to the nearest bound rather than refused: 7 is sent as
        // 1.0 and -2 as 0.0. A string such as "0.8" fails the number test above and is not sent.
        body["importance"] = std::clamp(it->get<double>(), 0.0, 1.0);
    }

    auto agent = agent_field(ctx, "agent_id");
    KESTROVA_FORWARD_ERROR(agent);
    auto answer = write_memory(*agent, body);
    KESTROVA_FORWARD_ERROR(answer);

    // The memory is already stored here, so an odd answer changes the verb at most. Just a boolean
    // false in "created" means an overwrite; a missing key, the string "false" or a non-object
    // answer reads as "carved".
    bool updated = false;
    if (answer->is_object()) {
        auto it = answer->find("created");
        updated = it != answer->end() && it->is_boolean() && !it->get<bool>();
    }
    return Json{{"text", std::string(updated ? "updated" : "carved") + " [" + *name +
                             "] — it will be there next time"}};
}

ToolMetadata RecallMemoryTool::metadata() const {
    return ToolMetadata{
        "recall_memory",
        "Read one of your own memories in full, by its exact name. The memories that arrive "
        "with your context are CAPPED — this returns the uncut body. Use it when a recalled "
        "memory is clearly relevant but cut off mid-thought. This is your own memory, not an "
        "external database: read it and use what it says, don't narrate the lookup.",
        "memory",
        {ToolParameter{"name",
                       "The exact [name] label from your agent-memory block, e.g. "
                       "\"insight-the-gate\".",
                       "string", std::nullopt, true}}};
}

ToolResult<Json> RecallMemoryTool::execute(Json params, const ExecutionContext& ctx) const {
    auto name = filled_text_param(params, "name");
    if (!name) return std::unexpected(missing("name"));
    auto agent = agent_field(ctx, "agent_id");
    KESTROVA_FORWARD_ERROR(agent);
    auto record = fetch_memory(*agent, *name);
    KESTROVA_FORWARD_ERROR(record);

    // A field the record lacks becomes empty text instead of an error, so an empty record still
    // yields the header "[] () — ".
    auto field = [&](std::string_view key) { return string_field(*record, key).value_or(""); };
    const std::string shown_name = field("name");
    const std::string type = field("mem_type");
    const std::string description = field("description");
    const std::string carved = field("created_at");
    const std::string occurred_at = field("occurred_at");
    // Without an event date both stamps are equal, which rules out the two-date header below.
    const std::string occurred = occurred_at.empty() ? carved : occurred_at;

    std::string header;
    // Days are compared, not times: 10:00 and 23:00 on 2024-03-01 count as the same date. The
    // length tests come first so that a stub of a stamp is not shown as a date.
    if (occurred.size() >= 10 && carved.size() >= 10 && date_of(occurred) != date_of(carved)) {
        header = "[" + shown_name + "] (" + type + " · from " + date_of(occurred) + ", carved " +
                 date_of(carved) + ") — " + description;
    } else if (occurred.size() < 10) {
        header = "[" + shown_name + "] (" + type + ") — " + description;
    } else {
        // Reached when both stamps fall on one day, or when the carve stamp is too short to give a
        // date; in the second case the date shown is the one from occurred_at.
        header = "[" + shown_name + "] (" + type + " · carved " + date_of(occurred) + ") — " +
                 description;
    }
    return Json{{"text", header + "\n" + field("body")}};
}

}  // namespace kestrova::tools::memory
