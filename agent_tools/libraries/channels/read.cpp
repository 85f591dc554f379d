/*
 * Reads the channel network for an agent in one of two ways and turns the JSON answer into text
 * for the model. The default way joins the shared channel, fetches the inbox, renders it and only
 * then marks each channel as seen; the history way queries the feed, turns its order round and
 * marks nothing. Both check all arguments before the first request, and both look up conversation
 * titles once for the whole page before rendering. Rendering tolerates missing or mistyped fields,
 * so one odd message doesn't cost the reader the others.
 */
#include <ctime>

#include "agent_tools/framework/stamp.h"
#include "agent_tools/libraries/channels/channels.h"
#include "agent_tools/libraries/memory/client.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::channels {

namespace {

// The default and the maximum feed both the parameter descriptions and the check in execute, so
// what the model is told and what is accepted can't drift apart.
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 50;
// Counted in characters, not bytes, and applied to each message body separately.
constexpr std::size_t kBodyCut = 4000;

// Treats a missing key, an explicit null and non-object params alike, so each of them leads to the
// default. The pointer refers into params and is valid only as long as params is.
const Json* param(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

// Gives nothing for a non-object record, a missing key or a value that as_i64 can't read; the
// callers choose the fallback, such as 0 for an id or 50 for a priority.
std::optional<std::int64_t> int_field(const Json& record, std::string_view key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return memory::as_i64(*it);
}

// The byte length of the first n characters of valid UTF-8 text.
std::size_t bytes_of_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < s.size()) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so only the other bytes start a
        // character and are counted.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Tested before counting, so the cut falls at the start of character n + 1 and the
            // last kept character has all its bytes. For "aéb" and n = 2 the result is 3: one byte
            // for "a" and two for "é".
            if (seen == n) return i;
            ++seen;
        }
        ++i;
    }
    return s.size();
}

std::string expected_list(const Json& answer) {
    return "channel read: expected a list, got " + platform::json::dump(answer);
}

}  // namespace

// Uses the offset in force at this moment, daylight saving included. If the local time can't be
// determined the offset counts as zero and gives "+00:00".
std::string zone() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    long offset = localtime_r(&now, &tm) ? tm.tm_gmtoff : 0;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is saved first and the rest is computed on a positive number. For -19800 seconds
    // this gives "-", 5 hours and 30 minutes; dividing the negative value would put a second minus
    // sign into the minutes.
    if (offset < 0) offset = -offset;
    char buf[32];
    const long h = offset / 3600, m = offset / 60 % 60, s = offset % 60;
    if (s != 0) {
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld:%02ld", sign, h, m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, h, m);
    }
    return buf;
}

// Collects the header parts in a fixed order (id, time, sender, kind, priority, tags, place) and
// joins them at the end. Only the tags can be left out; the other parts have a fallback.
std::string render_message(const Json& message, const std::optional<std::string>& conversation_id,
                           const std::string& agent, const Titles& titles) {
    std::vector<std::string> parts;
    parts.push_back("#" + std::to_string(int_field(message, "id").value_or(0)));
    parts.push_back(local_stamp_in(memory::string_field(message, "created_at").value_or(""),
                                   TimeZone::local()));

    std::string from;
    // The sender kind decides the wording: a missing one reads "someone", the reading agent "you",
    // and an unknown kind such as "system" becomes "the system".
    const auto sender_kind = memory::string_field(message, "sender_kind");
    if (!sender_kind) {
        from = "someone";
    } else if (*sender_kind == "agent") {
        const auto sender_id = memory::string_field(message, "sender_id");
        if (sender_id && *sender_id == agent) {
            from = "you";
        } else {
            const std::string id = sender_id.value_or("?");
            std::string name;
            if (auto n = memory::string_field(message, "sender_name")) {
                name = std::string(platform::text::trim_unicode(*n));
            }
            // The id stays visible next to the name, as in "builder (a7)", because tags in
            // channel_post take agent ids and not names.
            from = name.empty() ? "agent " + id : name + " (" + id + ")";
        }
    } else if (*sender_kind == "user") {
        from = "the user";
    } else {
        from = "the " + *sender_kind;
    }
    parts.push_back("from " + from);

    std::string kind = memory::string_field(message, "kind").value_or("message");
    // Depends on the field and not on the kind, so any message that answers another shows it:
    // "reply to #7", but also "status to #7".
    if (auto reply_to = int_field(message, "reply_to")) {
        kind += " to #" + std::to_string(*reply_to);
    }
    parts.push_back(kind);
    parts.push_back("priority " + std::to_string(int_field(message, "priority").value_or(50)));

    if (message.is_object()) {
        auto mentions = message.find("mentions");
        if (mentions != message.end() && mentions->is_array()) {
            std::vector<std::string> names;
            // An optional object from agent id to display name. Without it, or with a blank name,
            // the tag falls back to "agent " and the id.
            const Json* mention_names = nullptr;
            if (auto it = message.find("mention_names"); it != message.end() && it->is_object()) {
                mention_names = &*it;
            }
            for (const Json& m : *mentions) {
                // Entries that aren't strings are skipped; if none is left, the header has no tags
                // part at all.
                if (!m.is_string()) continue;
                const std::string& id = m.get_ref<const std::string&>();
                if (id == agent) {
                    names.push_back("you");
                    continue;
                }
                std::string name;
                if (mention_names) {
                    if (auto n = memory::string_field(*mention_names, id)) {
                        name = std::string(platform::text::trim_unicode(*n));
                    }
                }
                names.push_back(name.empty() ? "agent " + id : name + " (" + id + ")");
            }
            if (!names.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (i > 0) joined += ", ";
                    joined += names[i];
                }
                parts.push_back("tags " + joined);
            }
        }
    }

    // Stays empty when the titles map has no entry for this platform id; place then words the
    // location without a title.
    std::optional<std::string> title;
    if (auto pid = memory::string_field(message, "platform_id")) {
        if (auto it = titles.find(*pid); it != titles.end()) title = it->second;
    }
    parts.push_back(place(message, conversation_id, title));

    std::string header;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The two bytes are the UTF-8 form of the middle dot. The space after them also ends the
        // hex escape.
        if (i > 0) header += " \xC2\xB7 ";
        header += parts[i];
    }

    std::string body;
    // Null only when the message has no payload key. A payload without a string "text" is shown as
    // its raw JSON, so the reader still sees what was sent.
    const Json* payload = nullptr;
    if (message.is_object()) {
        if (auto it = message.find("payload"); it != message.end()) payload = &*it;
    }
    if (auto text = payload ? memory::string_field(*payload, "text") : std::nullopt) {
        body = *text;
    } else {
        body = payload ? platform::json::dump(*payload) : "null";
    }
    // The length must be in characters, to match the limit and the helper that finds the cut. A
    // body of 4100 characters keeps its first 4000 and ends with "cut at 4000 of 4100 characters".
    const std::size_t length = platform::text::count_scalars(body);
    if (length > kBodyCut) {
        body = body.substr(0, bytes_of_chars(body, kBodyCut)) + " […cut at " +
               std::to_string(kBodyCut) + " of " + std::to_string(length) + " characters]";
    }
    return header + "\n" + body;
}

Titles ChannelReadTool::titles(const ExecutionContext& ctx, const Json& messages) const {
    Titles out;
    // Both tests are needed: the shared pointer may be null, and the function it points to may be
    // empty, in which case calling it would throw.
    if (!lookup_ || !*lookup_ || !messages.is_array()) return out;
    for (const Json& m : messages) {
        auto pid = memory::string_field(m, "platform_id");
        // A missing channel_type compares unequal to "conversation" too, so such a message is
        // skipped here.
        if (!pid || memory::string_field(m, "channel_type") != "conversation") continue;
        // The current conversation is named as such and needs no title.
        if (ctx.conversation_id && *ctx.conversation_id == *pid) continue;
        // Saves a second lookup for a title already found. A lookup that finds nothing isn't
        // stored, so the same id is asked again for its next message.
        if (out.contains(*pid)) continue;
        if (auto title = (*lookup_)(ctx.workspace_root, *pid)) out.emplace(*pid, *title);
    }
    return out;
}

// This text is the model's only guide to the tool, so its promises (oldest first, marked read by
// default, nothing marked with history) must change together with execute.
ToolMetadata ChannelReadTool::metadata() const {
    return ToolMetadata{
        "channel_read",
        "Read the CHANNEL NETWORK. By default, what is new for you: messages that tag you, and "
        "new messages in the channels you have posted in — replies to you, and what others said "
        "there since — and, when your task writes in a shared channel with other tasks, "
        "everything said there you have not read yet. They are marked read, so the next call "
        "brings only what came after. With history: true, what was already said on this "
        "project's network (or in your task's shared channel) — every agent's messages, read or "
        "not, yours included; nothing is marked read, and before_id pages back. Oldest first, "
        "each with its id, sender (name and agent id), kind, priority and where it was said. Who "
        "is reading (you) is added for you. Answer with channel_post: reply_to the message's id, "
        "and tag its sender.",
        "memory",
        {
            ToolParameter{"limit",
                          "How many messages at most (default " + std::to_string(kDefaultLimit) +
                              ", max " + std::to_string(kMaxLimit) + ").",
                          "integer", Json(kDefaultLimit), false},
            ToolParameter{"history",
                          "true = what was already said on this project's network (or your "
                          "task's shared channel), read or not, instead of what is new for you "
                          "(default false).",
                          "boolean", Json(false), false},
            ToolParameter{"before_id",
                          "With history: only messages before this id. Pass the oldest id you "
                          "were shown to page further back.",
                          "integer", std::nullopt, false},
        }};
}

ToolResult<Json> ChannelReadTool::execute(Json params, const ExecutionContext& ctx) const {
    std::int64_t limit = kDefaultLimit;
    if (const Json* l = param(params, "limit")) {
        auto v = memory::as_i64(*l);
        // Out of range values are refused and not clamped: 0 and 51 both fail, 1 and 50 pass.
        if (!v || *v < 1 || *v > kMaxLimit) {
            return std::unexpected(ToolError::InvalidArgument(
                "\"limit\" is a whole number from 1 to " + std::to_string(kMaxLimit)));
        }
        limit = *v;
    }
    bool history = false;
    if (const Json* h = param(params, "history")) {
        // Only a real JSON boolean passes; the string "true" is an error.
        if (!h->is_boolean()) {
            return std::unexpected(ToolError::InvalidArgument("\"history\" is true or false"));
        }
        history = h->get<bool>();
    }
    std::optional<std::int64_t> before_id;
    if (const Json* b = param(params, "before_id")) {
        auto v = memory::as_i64(*b);
        if (!v || *v < 1) {
            return std::unexpected(ToolError::InvalidArgument("\"before_id\" is a message id"));
        }
        before_id = *v;
    }
    // Refused and not ignored, since otherwise a caller who wants to page back would get the inbox
    // and have it marked read.
    if (before_id && !history) {
        return std::unexpected(ToolError::InvalidArgument(
            "\"before_id\" pages back through the history: set \"history\": true"));
    }

    if (!history) {
        auto agent = agent_id(ctx);
        KESTROVA_FORWARD_ERROR(agent);
        // Comes before the inbox request, so that the agent is a member of the shared channel by
        // the time its new messages are asked for. A failed join ends the call with nothing read
        // or marked.
        KESTROVA_TRY(join_shared(ctx, *agent));
        auto answer = call("channel read", "/api/v1/channels/inbox",
                           Get{{{"member_kind", "agent"},
                                {"member_id", *agent},
                                {"limit", std::to_string(limit)}}});
        KESTROVA_FORWARD_ERROR(answer);
        if (!answer->is_array())
            return std::unexpected(ToolError::Internal(expected_list(*answer)));
        const Titles names = titles(ctx, *answer);
        if (answer->empty()) return Json{{"text", "Nothing new on the channel network."}};

        std::size_t tagged = 0;
        for (const Json& m : *answer) {
            if (m.is_object()) {
                auto it = m.find("mentioned");
                // Only a literal true counts; a missing or mistyped flag leaves the message out of
                // the tally but not out of the list.
                if (it != m.end() && it->is_boolean() && it->get<bool>()) ++tagged;
            }
        }
        const std::size_t n = answer->size();
        std::string text = std::to_string(n) + " new on the channel network";
        if (tagged > 0) text += ", " + std::to_string(tagged) + " tagging you";
        text += " (oldest first; times are local, " + zone() + "):";
        // Keeps the order of the answer, which the heading announces as oldest first. The history
        // branch below has to reverse its list instead.
        for (const Json& m : *answer) {
            text += "\n\n" + render_message(m, ctx.conversation_id, *agent, names);
        }
        // A full page is the only hint that more is waiting. With exactly as many messages as the
        // limit there may be none left, hence the "may".
        if (static_cast<std::int64_t>(n) >= limit) {
            text += "\n\nMore may be waiting: call channel_read again.";
        }

        struct Group {
            std::string channel_type, platform_id;
            std::int64_t last_seen = 0;
        };
        // One entry per channel with the highest id shown from it, so each channel needs a single
        // request. Messages 5 and 9 in task t1 and 7 in shared channel ops give t1 up to 9 and ops
        // up to 7.
        std::vector<Group> groups;
        for (const Json& m : *answer) {
            const std::string type = memory::string_field(m, "channel_type").value_or("");
            const std::string pid = memory::string_field(m, "platform_id").value_or("");
            const std::int64_t id = int_field(m, "id").value_or(0);
            auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                return g.channel_type == type && g.platform_id == pid;
            });
            if (it == groups.end()) {
                groups.push_back(Group{type, pid, id});
            } else {
                // The maximum makes the result independent of the order in which the messages
                // arrive.
                it->last_seen = std::max(it->last_seen, id);
            }
        }
        // Marking comes last, once the text is complete, so an error while reading can't mark
        // messages the agent never saw.
        for (const Group& g : groups) {
            Json body = {{"channel_type", g.channel_type},
                         {"platform_id", g.platform_id},
                         {"member_kind", "agent"},
                         {"member_id", *agent},
                         {"last_seen_id", g.last_seen}};
            auto marked = call("mark read", "/api/v1/channels/seen", Post{body});
            // A failure here is a note in the text and not an error, because the messages are
            // already rendered and an error would withhold them. Channels marked before it stay
            // marked; the failed one and those after it don't.
            if (!marked) {
                text += "\n\n(Could not mark these read — they will come again: " +
                        marked.error().to_string() + ")";
                break;
            }
        }
        return Json{{"text", text}};
    }

    Query query;
    // Only the project's history needs a registered project. In a shared channel the lookup is
    // skipped, so reading works without one.
    if (!ctx.shared_channel) {
        auto project = memory::project_id(ctx.workspace_root);
        KESTROVA_FORWARD_ERROR(project);
        query = {{"project_id", *project}, {"limit", std::to_string(limit)}};
    } else {
        query = {{"channel_type", "shared"},
                 {"platform_id", *ctx.shared_channel},
                 {"limit", std::to_string(limit)}};
    }
    if (before_id) query.emplace_back("before_id", std::to_string(*before_id));
    // Not part of the query: history needs the agent only so that rendering can say "you" for its
    // own messages and tags.
    auto agent = agent_id(ctx);
    KESTROVA_FORWARD_ERROR(agent);
    auto answer = call("channel history", "/feed", query);
    KESTROVA_FORWARD_ERROR(answer);
    if (!answer->is_array()) return std::unexpected(ToolError::Internal(expected_list(*answer)));
    const Titles names = titles(ctx, *answer);

    // Must test the same condition as the query above, or the text would name a different place
    // from the one that was read.
    const std::string where =
        ctx.shared_channel ? "in your task's shared channel" : "on this project's channel network";
    // Carries its own trailing space, so both sentences read right with or without it, as in
    // "Nothing before #12 on this project's channel network."
    const std::string before = before_id ? "before #" + std::to_string(*before_id) + " " : "";
    if (answer->empty()) return Json{{"text", "Nothing " + before + where + "."}};
    const std::size_t n = answer->size();
    std::string text = std::to_string(n) + " message" + (n == 1 ? "" : "s") + " " + before + where +
                       " — every agent's, read or not (oldest first; times are local, " + zone() +
                       "):";
    // The feed is treated as newest first, so walking it backwards puts the oldest message on top.
    for (auto it = answer->rbegin(); it != answer->rend(); ++it) {
        text += "\n\n" + render_message(*it, ctx.conversation_id, *agent, names);
    }
    if (static_cast<std::int64_t>(n) >= limit) {
        // The last element of the answer is the oldest one shown, and its id starts the next page.
        // With a limit of 20 and ids 60 down to 41 the hint says 41, and the next call brings 40
        // and older.
        text += "\n\nOlder: channel_read with history: true and before_id: " +
                std::to_string(int_field(answer->back(), "id").value_or(0)) + ".";
    }
    return Json{{"text", text}};
}

}  // namespace kestrova::tools::channels
