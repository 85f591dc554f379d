/*
 * Turns every memory, pin and project operation into authorised HTTP exchanges and maps each
 * outcome to a value, none or a ToolError. Requests go through send, which deals only with getting
 * an answer; its callers then judge the status and parse the body. The project functions start
 * from the local registry file: it yields a folder, the folder goes into a lookup that yields the
 * project id, and agent_field uses that id to resolve an agent when the context has none.
 */
#include "agent_tools/libraries/memory/client.h"

#include <limits>

#include "agent_tools/libraries/cloud/exchange.h"
#include "core/project_paths.h"
#include "core/upstream.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/result.h"
#include "platform/text.h"
#include "platform/url.h"

namespace kestrova::tools::memory {
namespace {

// The base is kept apart from the rest of the path so that failure texts show only the short part,
// such as "GET /agents/a1/pins".
constexpr std::string_view kMemoryBase = "/api/v1/memory";
constexpr std::string_view kProjectBase = "/api/v1";

// Ids from the context or the cloud go into a path as one segment: a "/", "?" or ".." in them
// must not reach another resource.
std::string segment(std::string_view id) {
    return platform::url::encode_path_segment(id);
}

std::string trimmed(std::string_view s) {
    return std::string(platform::text::trim_unicode(s));
}

// One request of the procedure shared by every call here. `shown` is the path after the base,
// used in the failure texts.
[[nodiscard]] ToolResult<Answer> send(std::string_view method, std::string_view base,
                                      std::string_view shown, const Json* body) {
    // The token is read before the URL is built, so bad credentials end the call with no request
    // made. Their error text is passed on as it is, without method or path.
    auto auth = bearer_authorization();
    if (!auth) return std::unexpected(ToolError::Internal(auth.error()));
    std::string url = core::api_url(std::string(base) + std::string(shown));
    // Declared outside the condition because exchange gets a pointer to it. A null pointer means a
    // request without a body, which is how GET and DELETE are sent.
    std::string text;
    if (body) text = platform::json::dump(*body);
    auto answer = exchange(method, url, {{"Authorization", *auth}}, body ? &text : nullptr);
    if (!answer) {
        // Reached only when no answer came. An answer of whatever status, 500 included, is
        // returned as an Answer for the caller to judge.
        return std::unexpected(ToolError::Internal(std::string(method) + " " + std::string(shown) +
                                                   ": " + answer.error()));
    }
    return std::move(*answer);
}

// An empty body is a parse failure here, even under a 200, so calls that expect no content must
// not come this way.
[[nodiscard]] ToolResult<Json> parse_success(const std::string& body) {
    auto parsed = platform::json::parse(body);
    if (!parsed) return std::unexpected(ToolError::Internal("parse response: " + parsed.error()));
    return std::move(*parsed);
}

// The registry's "projects" array, or none when there is no usable registry.
std::optional<Json> registry_projects() {
    // A missing home, an unreadable file, malformed JSON and a wrong shape all give none, so
    // callers fall back to the workspace itself instead of failing.
    const auto home = core::home_dir();
    if (home.empty()) return std::nullopt;
    auto text = platform::os::read_all(home / ".kestrova" / "projects.json");
    if (!text) return std::nullopt;
    auto doc = platform::json::parse(platform::text::lossy(*text));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("projects");
    if (it == doc->end() || !it->is_array()) return std::nullopt;
    return std::move(*it);
}

// Compares exact text: an entry "/w/proj/" does not match the workspace "/w/proj". An entry that
// is no object, or has no string path, matches nothing.
bool path_is(const Json& entry, const std::string& wp) {
    auto p = string_field(entry, "path");
    return p && *p == wp;
}

// Only the JSON boolean true counts; 1 or "true" leaves the entry inactive.
bool is_active(const Json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find("active");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::string workspace_text(const std::filesystem::path& root) {
    return display(root);
}

// The last named component of the root, or none ("/", or a path ending in "..").
std::optional<std::string> last_component(const std::filesystem::path& root) {
    // Empty parts are skipped because a trailing slash yields one: "/w/proj/" iterates as "/",
    // "w", "proj", "" and gives "proj". In "/w/.." the last part kept is "..", which names no
    // folder, so the result is none.
    std::optional<std::string> last;
    for (const auto& part : root) {
        const std::string& s = part.native();
        if (s.empty() || s == "." || s == "/") continue;
        last = s;
    }
    if (!last || *last == "..") return std::nullopt;
    return platform::text::lossy(*last);
}

}  // namespace

// The unsigned test must come first, because nlohmann's is_number_integer is also true for
// unsigned values. Without it 9223372036854775808 would be read as a negative number; here it
// gives none, while -5 takes the second branch. A number stored as floating point, 3.0 included,
// gives none.
std::optional<std::int64_t> as_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Accepts JSON of whatever kind, so callers can chain lookups without checking first. An empty
// string is a value, not none; callers that need text must test for it.
std::optional<std::string> string_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string url_encode(std::string_view text) {
    return platform::url::encode_query_value(text);
}

// Looks for the most specific text first. With the prefix "POST /x", {"detail":"gone"} gives "POST
// /x: gone"; a body that is not JSON, or whose detail has neither form, falls through to the
// status line. The kind is Internal in each case.
ToolError organ_error(std::string_view prefix, long status, std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("detail");
        if (it != parsed->end()) {
            if (it->is_string()) {
                return ToolError::Internal(std::string(prefix) + ": " + it->get<std::string>());
            }
            // A detail that is an array, null or a number gives none here and so ends at the
            // status line.
            if (auto message = string_field(*it, "message")) {
                return ToolError::Internal(std::string(prefix) + ": " + *message);
            }
        }
    }
    return ToolError::Internal(std::string(prefix) + ": HTTP " + status_text(status));
}

ToolResult<std::optional<Json>> get_json_from(std::string_view base, std::string_view path) {
    auto answer = send("GET", base, path, nullptr);
    KESTROVA_FORWARD_ERROR(answer);
    // Tested before the success check, since 404 is a result here and not a failure. Its body is
    // ignored, so a detail text in it is lost.
    if (answer->status == 404) return std::optional<Json>();
    if (!platform::http::is_success(answer->status)) {
        return std::unexpected(
            organ_error("GET " + std::string(path), answer->status, answer->body));
    }
    auto value = parse_success(answer->body);
    KESTROVA_FORWARD_ERROR(value);
    return std::optional<Json>(std::move(*value));
}

// Unlike the GET above, a 404 is a failure here and is reported through organ_error.
ToolResult<Json> post_json_at(std::string_view path, const Json& body) {
    auto answer = send("POST", kMemoryBase, path, &body);
    KESTROVA_FORWARD_ERROR(answer);
    if (!platform::http::is_success(answer->status)) {
        return std::unexpected(
            organ_error("POST " + std::string(path), answer->status, answer->body));
    }
    return parse_success(answer->body);
}

ToolResult<Json> fetch_memory(std::string_view agent, std::string_view name) {
    // The trimmed name is used both in the request and in the failure text, so the model sees the
    // name that was looked up.
    const std::string asked = trimmed(name);
    auto got =
        get_json_from(kMemoryBase, "/agents/" + segment(agent) + "/memories/" + segment(asked));
    KESTROVA_FORWARD_ERROR(got);
    if (!*got) {
        return std::unexpected(ToolError::InvalidArgument(
            "no memory named \"" + asked +
            "\" — use the exact [name] label from your agent-memory block"));
    }
    return std::move(**got);
}

ToolResult<Json> write_memory(std::string_view agent, const Json& body) {
    return post_json_at("/agents/" + segment(agent) + "/memories", body);
}

ToolResult<Json> list_pins(std::string_view agent) {
    auto got = get_json_from(kMemoryBase, "/agents/" + segment(agent) + "/pins");
    KESTROVA_FORWARD_ERROR(got);
    // A 404 is Internal here, whereas fetch_memory reports it as InvalidArgument.
    if (!*got) return std::unexpected(ToolError::Internal("pins endpoint returned nothing"));
    return std::move(**got);
}

ToolResult<Json> add_pin(std::string_view agent, const Json& body) {
    return post_json_at("/agents/" + segment(agent) + "/pins", body);
}

ToolResult<void> delete_pin(std::string_view agent, std::string_view id) {
    // An empty id would address the whole collection.
    if (id.empty()) return std::unexpected(ToolError::Internal("the standing order has no id"));
    const std::string shown = "/agents/" + segment(agent) + "/pins/" + segment(id);
    // Calls send directly because the body of a successful answer is not parsed; a reply without
    // content is still a success.
    auto answer = send("DELETE", kMemoryBase, shown, nullptr);
    KESTROVA_FORWARD_ERROR(answer);
    if (!platform::http::is_success(answer->status)) {
        return std::unexpected(organ_error("DELETE " + shown, answer->status, answer->body));
    }
    return {};
}

std::string registered_workspace_path(const std::filesystem::path& root) {
    const std::string wp = workspace_text(root);
    auto projects = registry_projects();
    if (!projects) return wp;
    // The whole list is searched for the workspace before an active entry is considered, so its
    // own entry wins even when an active one stands earlier.
    for (const auto& entry : *projects) {
        if (path_is(entry, wp)) return wp;
    }
    for (const auto& entry : *projects) {
        if (is_active(entry)) {
            auto p = string_field(entry, "path");
            // The first active entry decides. When it has no string path the workspace is
            // returned, and later active entries are not tried.
            return p ? *p : wp;
        }
    }
    return wp;
}

std::string project_label(const std::filesystem::path& root) {
    const std::string wp = workspace_text(root);
    if (auto projects = registry_projects()) {
        for (const auto& entry : *projects) {
            if (path_is(entry, wp)) {
                // An entry without a label does not end the search: the active entry's label is
                // tried next. Folder and label can thus come from different entries, since
                // registered_workspace_path stays with the workspace once it is listed. An empty
                // label is accepted.
                if (auto label = string_field(entry, "label")) return *label;
                break;
            }
        }
        for (const auto& entry : *projects) {
            if (is_active(entry)) {
                if (auto label = string_field(entry, "label")) return *label;
                break;
            }
        }
    }
    return last_component(root).value_or("rozoda");
}

ToolResult<std::optional<std::string>> registered_project_id(const std::filesystem::path& root) {
    const std::string folder = registered_workspace_path(root);
    // The folder is encoded as a query value, so a space, "&" or "#" in it cannot end or split the
    // parameter.
    auto got = get_json_from(kProjectBase, "/projects/lookup?workspace_path=" + url_encode(folder));
    KESTROVA_FORWARD_ERROR(got);
    if (!*got) return std::optional<std::string>();
    // An answer whose id is not a string, such as 7, counts as no project. An empty string is
    // returned as an id.
    return string_field(**got, "id");
}

ToolResult<std::string> project_id(const std::filesystem::path& root) {
    auto id = registered_project_id(root);
    KESTROVA_FORWARD_ERROR(id);
    if (*id) return std::move(**id);
    return std::unexpected(
        ToolError::Internal("no registered project for " + registered_workspace_path(root) +
                            " — open this folder as a project to use its memory"));
}

// Tries the context's agent, then the project's, and never passes from the first to the second:
// once the context names an agent, a failure about it is final.
ToolResult<std::string> agent_field(const ExecutionContext& ctx, std::string_view field) {
    // An id of blanks only is treated like a missing one.
    const std::string own = ctx.agent_id ? trimmed(*ctx.agent_id) : std::string();
    // Trims and rejects blank values, so a field taken from an answer is never empty.
    auto usable = [](const Json& object, std::string_view key) -> std::optional<std::string> {
        auto value = string_field(object, key);
        if (!value) return std::nullopt;
        std::string t = trimmed(*value);
        if (t.empty()) return std::nullopt;
        return t;
    };
    if (!own.empty()) {
        // Answered from the context without a request, so this does not show that the agent still
        // exists.
        if (field == "agent_id") return own;
        auto got = get_json_from(kMemoryBase, "/agents/" + segment(own));
        KESTROVA_FORWARD_ERROR(got);
        if (*got) {
            if (auto value = usable(**got, field)) return *value;
        }
        // Reached both for a 404 and for an agent whose asked field is missing, blank or not a
        // string.
        return std::unexpected(ToolError::InvalidArgument(
            "the agent this conversation uses (" + own +
            ") is not one of yours any more — pick its memory again in the model picker"));
    }
    // Must stand before the project steps, or a conversation without an agent would use the
    // project's memory.
    if (ctx.in_conversation) {
        return std::unexpected(ToolError::InvalidArgument(
            "this conversation has no agent, so it keeps no memory — the user can pick one in "
            "the model picker's Agent row"));
    }
    const std::string label = project_label(ctx.workspace_root);
    // Resolving needs the cloud id, so this path costs two requests: the lookup, then the POST.
    // Without a registered project it ends here with project_id's Internal failure.
    auto project = project_id(ctx.workspace_root);
    KESTROVA_FORWARD_ERROR(project);
    Json body = {{"name", label},
                 {"description", "Project memory for " + label + " — grown by /sleep"},
                 {"origin", "rozoda"}};
    auto resolved = post_json_at("/projects/" + segment(*project) + "/resolve", body);
    KESTROVA_FORWARD_ERROR(resolved);
    if (resolved->is_object()) {
        auto it = resolved->find("agent");
        if (it != resolved->end()) {
            // An agent that is null or has no usable field falls through to the failure below.
            if (auto value = usable(*it, field)) return *value;
        }
    }
    return std::unexpected(ToolError::InvalidArgument(
        "this project keeps no memory — turn on Kestrova Memory for it to recall or carve"));
}

}  // namespace kestrova::tools::memory
