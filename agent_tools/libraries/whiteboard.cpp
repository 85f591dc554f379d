/*
 * Posts one note to the cloud and words the reply for the agent. execute checks the body, then
 * looks up project, author and token, and sends only when it has them all, so each missing piece
 * ends the call with its own error and no note posted. The class holds no state: workspace and
 * agent come in through the context.
 */
#include "agent_tools/libraries/whiteboard.h"

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/framework/stamp.h"
#include "agent_tools/libraries/cloud/exchange.h"
#include "agent_tools/libraries/memory/client.h"
#include "core/upstream.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

namespace kestrova::tools {

namespace {
constexpr std::string_view kBase = "/api/v1/whiteboard";
}

// The registry files the tool under the name given here, so a change to it changes what callers
// must ask for.
ToolMetadata WriteWhiteboardTool::metadata() const {
    return ToolMetadata{
        "write_whiteboard",
        "Leave a note on the CREW WHITEBOARD — this project's shared board, read by the other "
        "agents and people who work in it. They read it at the door of their next session, the "
        "way you read theirs; every note is signed by its author. This is NOT carve_memory: a "
        "memory is yours and recalled by you; a whiteboard note is FOR THE OTHERS — a task you "
        "are parking for them, a decision they need to know, a seam you opened, a receipt that a "
        "thing they asked for is done, a question. Write it whole, as if to a colleague who was "
        "not in the room: what, why, where, and what you want from them. Notes are never edited "
        "— a correction is a new note. Your signature is added for you.",
        "memory",
        {ToolParameter{"body",
                       "The note, whole. Plain text; a first line that says what it is about, "
                       "then the substance.",
                       "string", std::nullopt, true}}};
}

ToolResult<Json> WriteWhiteboardTool::execute(Json params, const ExecutionContext& ctx) const {
    // Blank text and values that are not strings count as missing; otherwise the note goes on
    // without its surrounding blanks.
    auto text = filled_text_param(params, "body");
    if (!text) {
        return std::unexpected(
            ToolError::InvalidArgument("a non-empty \"body\" argument is required"));
    }
    auto project = memory::project_id(ctx.workspace_root);
    KESTROVA_FORWARD_ERROR(project);
    auto author = memory::agent_field(ctx, "name");
    KESTROVA_FORWARD_ERROR(author);
    const Json note = {{"author", *author}, {"body", *text}, {"project_id", *project}};

    auto auth = bearer_authorization();
    if (!auth) return std::unexpected(ToolError::Internal(auth.error()));
    const std::string body = platform::json::dump(note);
    auto answer = exchange("POST", core::api_url(std::string(kBase) + "/notes"),
                           {{"Authorization", *auth}}, &body);
    // No reply came at all; a reply with an error status is handled further down.
    if (!answer) {
        return std::unexpected(ToolError::Internal("POST /whiteboard/notes: " + answer.error()));
    }
    // Parsed before the status is checked, because an error reply may explain itself in `detail`.
    // A parse failure is reported only after a success status: a 403 with an HTML page gives "HTTP
    // 403 Forbidden", and so does a `detail` that is not a string.
    auto parsed = platform::json::parse(answer->body);
    if (!platform::http::is_success(answer->status)) {
        if (parsed) {
            if (auto detail = memory::string_field(*parsed, "detail")) {
                return std::unexpected(ToolError::Internal("whiteboard write: " + *detail));
            }
        }
        return std::unexpected(
            ToolError::Internal("whiteboard write: HTTP " + status_text(answer->status)));
    }
    if (!parsed) return std::unexpected(ToolError::Internal("parse response: " + parsed.error()));
    // The cloud may sign the note differently from the name sent, so its answer comes first; a
    // missing or non-string author falls back to ours, and a missing time leaves the brackets
    // empty.
    const std::string shown = memory::string_field(*parsed, "author").value_or(*author);
    const std::string stamp =
        local_stamp_in(memory::string_field(*parsed, "created_at").value_or(""), TimeZone::local());
    return Json{{"text", "on the board as " + shown + " (" + stamp +
                             ") — the crew reads it at their next door"}};
}

}  // namespace kestrova::tools
