/*
 * Posts agent messages to channels and puts channel records into words. The posting tool picks its
 * destination from the execution context, settles the project and agent ids, checks the
 * parameters, then builds a JSON body and sends it. A reply is addressed by the id of the message
 * it answers; a new post names its channel, and for the shared channel the agent is joined first,
 * a failed join ending the call. The summary line is composed from the answer, not from the
 * request.
 */
#include "agent_tools/libraries/channels/channels.h"

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/memory/client.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::channels {

namespace {
constexpr std::string_view kBase = "/api/v1/channels";
}

// The first id present wins, so a context holding both a shared channel and a task posts to the
// shared one. With none set there is no channel, which execute turns into the project's channel.
std::optional<Channel> route(const ExecutionContext& ctx) {
    if (ctx.conversation_id) return Channel{"conversation", *ctx.conversation_id};
    if (ctx.shared_channel) return Channel{"shared", *ctx.shared_channel};
    if (ctx.task_id) return Channel{"task", *ctx.task_id};
    return std::nullopt;
}

// Sends the membership without asking whether the agent already has it, so it goes out ahead of
// each new shared post. With no shared channel set it succeeds without a call.
ToolResult<void> join_shared(const ExecutionContext& ctx, const std::string& agent) {
    if (!ctx.shared_channel) return {};
    Json body = {{"channel_type", "shared"},
                 {"platform_id", *ctx.shared_channel},
                 {"member_kind", "agent"},
                 {"member_id", agent},
                 {"from_start", true}};
    auto r = call("join the shared channel", std::string(kBase) + "/members", Put{std::move(body)});
    KESTROVA_FORWARD_ERROR(r);
    return {};
}

ToolResult<Json> call(std::string_view label, std::string_view path, const Query& query) {
    return call(label, std::string(kBase) + std::string(path), Get{query});
}

// Words a channel record as a phrase that can follow a verb. The title is used only for a
// conversation other than conversation_id, and missing record fields count as empty.
std::string place(const Json& record, const std::optional<std::string>& conversation_id,
                  const std::optional<std::string>& title) {
    const std::string pid = memory::string_field(record, "platform_id").value_or("");
    std::string name;
    if (auto n = memory::string_field(record, "channel_name")) {
        // Trimmed first, so a name of blanks counts as unnamed.
        name = std::string(platform::text::trim_unicode(*n));
    }
    const bool named = !name.empty();
    const std::string type = memory::string_field(record, "channel_type").value_or("");
    if (type == "shared") {
        return named ? "in shared channel \"" + name + "\"" : "in shared channel " + pid;
    }
    if (type == "project") return "in the project channel";
    if (type == "conversation") {
        if (conversation_id && *conversation_id == pid) return "in this conversation";
        if (!title) return "in another conversation";
        return "in another conversation, \"" + *title + "\"";
    }
    return "in " + type + " " + (named ? name : pid);
}

ToolResult<std::string> agent_id(const ExecutionContext& ctx) {
    if (ctx.agent_id) return *ctx.agent_id;
    return memory::agent_field(ctx, "agent_id");
}

void register_channel_tools(ToolRegistry& registry) {
    registry.register_tool(std::make_shared<ChannelPostTool>());
    registry.register_tool(std::make_shared<ChannelReadTool>());
}

namespace {

// These words also appear in the kind parameter's description and in the refusal text, so a change
// here has to reach both.
constexpr const char* kKinds[] = {"message", "request", "reply", "alert", "status"};

// Treats an explicit null like an absent key, so optional parameters keep their defaults. The
// pointer refers into params and must not outlive it.
const Json* param(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

// execute does not read the defaults listed here but sets its own 50 and "message", so the two
// places must be changed together.
ToolMetadata ChannelPostTool::metadata() const {
    return ToolMetadata{
        "channel_post",
        "Post a message on the CHANNEL NETWORK — where the user and the other agents follow "
        "work as it happens (the user watches it in the User Monitor). Post progress, findings "
        "and results of longer work: a review that started or found something, a map that was "
        "rebuilt, a refactor pass that finished. Write only the message: where it goes (this "
        "conversation, this task, the shared channel your task writes in with other tasks, this "
        "project) and who sent it (you) are added for you. Tag agents by id to direct a message "
        "at them; a tag alerts, it does not run them. Returns the message id, for a later "
        "reply_to.",
        "memory",
        {
            ToolParameter{"text",
                          "The message, plain text. Say what happened and what it means, as to "
                          "someone who was not watching.",
                          "string", std::nullopt, true},
            ToolParameter{"priority",
                          "How much it matters, 1 to 100 (default 50). 90+ = needs attention "
                          "now; under 30 = routine progress.",
                          "integer", Json(50), false},
            ToolParameter{"kind",
                          "What the post is: status = your own progress; message = a finding "
                          "(the default); request = asks someone something, tag them; reply = "
                          "answers a message, needs reply_to; alert = something is broken or "
                          "blocked, use priority 90+.",
                          "string", Json("message"), false},
            ToolParameter{"tags", "Agent ids this message is directed at, to alert them.", "array",
                          Json::array(), false},
            ToolParameter{"reply_to",
                          "The id of the message this answers (required when kind is reply).",
                          "integer", std::nullopt, false},
        }};
}

ToolResult<Json> ChannelPostTool::execute(Json params, const ExecutionContext& ctx) const {
    const auto channel = route(ctx);
    std::optional<std::string> project;
    // Without a channel the project id becomes the destination itself; with a conversation it goes
    // along in the body. A failed lookup ends the call before any parameter is looked at.
    if (!channel || channel->channel_type == "conversation") {
        auto id = memory::project_id(ctx.workspace_root);
        KESTROVA_FORWARD_ERROR(id);
        project = std::move(*id);
    } else {
        auto id = memory::registered_project_id(ctx.workspace_root);
        KESTROVA_FORWARD_ERROR(id);
        project = std::move(*id);
    }
    auto agent = agent_id(ctx);
    KESTROVA_FORWARD_ERROR(agent);

    // Blank text is refused like a missing one, and the text sent has its outer white space
    // trimmed.
    auto text = filled_text_param(params, "text");
    if (!text) {
        return std::unexpected(
            ToolError::InvalidArgument("a non-empty \"text\" argument is required"));
    }
    std::int64_t priority = 50;
    if (const Json* p = param(params, "priority")) {
        auto v = memory::as_i64(*p);
        // Both ends count: 1 and 100 pass, 0 and 101 are refused. A value that does not convert is
        // refused, not replaced by 50.
        if (!v || *v < 1 || *v > 100) {
            return std::unexpected(
                ToolError::InvalidArgument("\"priority\" is a whole number from 1 to 100"));
        }
        priority = *v;
    }
    std::string kind = "message";
    if (const Json* k = param(params, "kind")) {
        bool known = false;
        // Checked before get_ref, which throws on a value that is not a string; such a value
        // leaves known false and gets the same refusal.
        if (k->is_string()) {
            for (const char* word : kKinds)
                known = known || k->get_ref<const std::string&>() == word;
        }
        if (!known) {
            return std::unexpected(ToolError::InvalidArgument(
                "\"kind\" is one of: message, request, reply, alert, status"));
        }
        kind = k->get<std::string>();
    }
    Json tags = Json::array();
    if (const Json* list = param(params, "tags")) {
        bool ok = list->is_array();
        if (ok) {
            for (const Json& e : *list) {
                std::string_view t;
                // A non-string element leaves t empty, so one test refuses wrong kinds and blanks
                // alike. One bad tag refuses the entire list; duplicates are kept.
                if (e.is_string())
                    t = platform::text::trim_unicode(e.get_ref<const std::string&>());
                if (t.empty()) {
                    ok = false;
                    break;
                }
                tags.push_back(std::string(t));
            }
        }
        if (!ok) {
            return std::unexpected(ToolError::InvalidArgument("\"tags\" is a list of agent ids"));
        }
    }
    std::optional<std::int64_t> reply_to;
    if (const Json* r = param(params, "reply_to")) {
        auto v = memory::as_i64(*r);
        if (!v || *v < 1) {
            return std::unexpected(ToolError::InvalidArgument("\"reply_to\" is a message id"));
        }
        reply_to = *v;
    }
    // Can be tested only after both parameters are read. The reverse is allowed: reply_to with
    // another kind still goes to the replies path.
    if (kind == "reply" && !reply_to) {
        return std::unexpected(ToolError::InvalidArgument("a reply needs \"reply_to\""));
    }

    // nlohmann makes an object from a list of string-keyed pairs, so the doubled braces give
    // payload a "text" member. Tags travel as mentions, an empty array when there are none.
    Json body = {{"sender_kind", "agent"}, {"sender_id", *agent}, {"kind", kind},
                 {"priority", priority},   {"mentions", tags},    {"payload", {{"text", *text}}}};
    std::string path;
    if (reply_to) {
        // With reply_to 12 the path is /messages/12/replies; the body names no channel and no join
        // is made.
        path = "/messages/" + std::to_string(*reply_to) + "/replies";
    } else {
        const Channel target = channel.value_or(Channel{"project", project.value_or("")});
        body["channel_type"] = target.channel_type;
        body["platform_id"] = target.platform_id;
        // Null when the target is the project channel, whose platform_id already holds the
        // project. Both arms are Json so that the conditional has one type.
        body["project_id"] =
            (target.channel_type == "project" || !project) ? Json(nullptr) : Json(*project);
        path = "/messages";
        if (target.channel_type == "shared") {
            if (auto joined = join_shared(ctx, *agent); !joined) {
                return std::unexpected(joined.error());
            }
        }
    }
    auto answer = call("channel post", std::string(kBase) + path, Post{std::move(body)});
    KESTROVA_FORWARD_ERROR(answer);

    const Json& a = *answer;
    auto int_field = [&](std::string_view key) -> std::optional<std::int64_t> {
        if (!a.is_object()) return std::nullopt;
        auto it = a.find(key);
        if (it == a.end()) return std::nullopt;
        return memory::as_i64(*it);
    };
    // An answer without these fields still gives a line, with id 0, priority 50 and type
    // "channel".
    const std::int64_t id = int_field("id").value_or(0);
    const std::int64_t shown_priority = int_field("priority").value_or(50);
    const std::string type = memory::string_field(a, "channel_type").value_or("channel");
    std::size_t mentions = 0;
    if (a.is_object()) {
        if (auto it = a.find("mentions"); it != a.end() && it->is_array()) mentions = it->size();
    }
    std::string line;
    if (auto answered = int_field("reply_to")) {
        line = "replied #" + std::to_string(id) + " to #" + std::to_string(*answered) + " " +
               place(a, ctx.conversation_id, std::nullopt) + " at priority " +
               std::to_string(shown_priority);
    } else if (type == "shared") {
        line = "posted #" + std::to_string(id) + " to the shared channel at priority " +
               std::to_string(shown_priority);
    } else {
        // Type task, id 7 and priority 50 read "posted #7 to this task's channel at priority 50".
        line = "posted #" + std::to_string(id) + " to this " + type + "'s channel at priority " +
               std::to_string(shown_priority);
    }
    if (mentions > 0) {
        line += ", tagging " + std::to_string(mentions) + " agent" + (mentions == 1 ? "" : "s");
    }
    Json result = {{"text", line}};
    // Passes the id on as it came in the answer; a missing one becomes null here, although the
    // line shows 0.
    result["id"] = (a.is_object() && a.contains("id")) ? a["id"] : Json(nullptr);
    return result;
}

}  // namespace kestrova::tools::channels
