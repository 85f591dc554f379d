/*
 * Turns task and run JSON into short English phrases, and copies JSON with secret values masked.
 * The wording functions pick members out of a document and use a fallback word or drop a phrase
 * when one is missing or of the wrong kind, so a partly filled document still gives readable text.
 * A run's summary line is built from the smaller helpers for time, state, duration and cause.
 * Masking is a recursive walk in which the key above a value decides how that value is treated.
 * Nothing is kept between calls, and only the clock formatting depends on the process's time zone.
 */
#include "tasks/tools/wording.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/text.h"
#include "tasks/datetime.h"
#include "tasks/tools/common.h"
#include "tasks/tools/queries.h"

namespace kestrova::tasks {

namespace {

bool is_scalar(const Json& v) {
    return !v.is_object() && !v.is_array();
}

// Declared ahead because it and masked_object call each other.
Json masked_under_secret(const Json& value);

// Rebuilds an object entry by entry, choosing the treatment from the lowercased key while the
// output keeps the key's original spelling. Keys that are neither secret nor env or headers go
// back through masked, so secrets nested deeper are still found.
Json masked_object(const Json& value) {
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
        const std::string lowered = platform::text::ascii_lower(key);
        // These two match the whole key, not a part of it. Names inside can be arbitrary, so
        // secret_name is not consulted: each name stays visible and its value is replaced
        // outright, even when it is a nested object.
        if (lowered == "env" || lowered == "headers") {
            if (v.is_object()) {
                Json hidden = Json::object();
                for (const auto& [name, ignored] : v.items()) hidden[name] = kMask;
                out[key] = std::move(hidden);
            } else {
                // An env or headers value that is not an object, such as a list of strings, has no
                // names to keep and collapses to one mask.
                out[key] = kMask;
            }
        } else if (secret_name(key)) {
            out[key] = masked_under_secret(v);
        } else {
            out[key] = masked(v);
        }
    }
    return out;
}

// Under a secret-named key: plain values are hidden, in arrays too; an object keeps its keys and
// has its own entries tested.
Json masked_under_secret(const Json& value) {
    // Null, booleans and numbers count as scalars too, so {"token": null} also comes out masked.
    if (is_scalar(value)) return kMask;
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(masked_under_secret(v));
        return out;
    }
    return masked_object(value);
}

// A cost that is not a number prints as zero; with two decimals, 1.5 gives "1.50".
std::string cost_text(const Json& v, int decimals) {
    const double cost = v.is_number() ? v.get<double>() : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, cost);
    return buf;
}

}  // namespace

// The order of the tests sets the precedence: archived beats proposed, and both beat the enabled
// flag. Anything other than a boolean true in enabled reads as off.
std::string task_state_word(const Json& doc) {
    if (!member(doc, "archived_at").is_null()) return "archived";
    if (!member(doc, "proposal").is_null()) return "proposed, waiting for the user's approval";
    const Json& enabled = member(doc, "enabled");
    if (enabled.is_boolean() && enabled.get<bool>()) return "on";
    return "off";
}

// Builds text such as "failed (exit 2; disk full)"; the brackets vanish when there is neither an
// exit code nor a reason.
std::string state_words(const Json& state) {
    std::string out = underscores_to_blanks(text_or(state, "state", "unknown"));
    std::vector<std::string> details;
    const Json& exit = member(state, "exit_code");
    if (exit.is_number_integer()) {
        details.push_back(fmt::format("exit {}", exit.get<std::int64_t>()));
    } else if (exit.is_number_unsigned() &&
               exit.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        details.push_back(fmt::format("exit {}", exit.get<std::uint64_t>()));
    }
    // Reason is preferred and message is the fallback. The loop stops at the first non-empty one,
    // so the two never appear together.
    for (const char* key : {"reason", "message"}) {
        const std::string* t = text_at(state, key);
        if (t && !t->empty()) {
            details.push_back(cut(*t, 300));
            break;
        }
    }
    if (!details.empty()) out += fmt::format(" ({})", fmt::join(details, "; "));
    if (const std::string* reaper = text_at(state, "reaped_by")) {
        out += fmt::format(", but nobody saw it end: the {} closed it, so its end time is a bound",
                           *reaper);
    }
    return out;
}

std::string project_words(const Json& doc) {
    const std::string* project = text_at(member(doc, "scope"), "project");
    if (!project || project->empty()) return "global";
    // Trailing slashes go first, because otherwise the last slash found would be the final
    // character and the name after it empty: "/srv/site/" gives "site".
    std::string_view p = *project;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return fmt::format("project {}", p);
}

std::string duration_words(std::int64_t ms) {
    if (ms < 60000) {
        // Tenths of a second, halves away from zero, worked on the exact millisecond count.
        const __int128 m = ms;
        const __int128 tenths = m >= 0 ? (m + 50) / 100 : -((-m + 50) / 100);
        const bool negative = tenths < 0;
        const __int128 mag = negative ? -tenths : tenths;
        return fmt::format("{}{}.{}s", negative ? "-" : "", static_cast<std::uint64_t>(mag / 10),
                           static_cast<int>(mag % 10));
    }
    // From a minute upwards the remainder is dropped, not rounded: 90500 ms gives "1m 30s" and
    // 3725000 ms gives "1h 2m".
    const std::int64_t s = ms / 1000;
    if (ms < 3600000) return fmt::format("{}m {}s", s / 60, s % 60);
    return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

// The cause may be an object with a type or a bare string naming the kind. With neither, or with
// an empty kind, the source text alone is returned.
std::string fired_by_words(const Json& fired_by) {
    const std::string source = text_or(fired_by, "source", "");
    const Json& cause = member(fired_by, "cause");
    std::string kind;
    if (const std::string* t = text_at(cause, "type")) {
        kind = *t;
    } else if (cause.is_string()) {
        kind = cause.get<std::string>();
    } else {
        return source;
    }
    if (kind.empty()) return source;
    if (kind == "cron") return "on schedule";
    if (kind == "task") {
        const Json& link = member(cause, "link");
        const auto n = platform::json::whole_number(link);
        const std::string* on = text_at(cause, "on");
        // Any value of on except "start", including a missing one, reads as ended, and a missing
        // link counts as 1.
        return fmt::format("when task `{}` {} (link {})", text_or(cause, "task", "?"),
                           on && *on == "start" ? "started" : "ended", n ? *n : 1);
    }
    if (kind == "event") return fmt::format("on event `{}`", text_or(cause, "topic", "?"));
    if (kind == "manual") return fmt::format("by hand ({})", text_or(cause, "initiator", source));
    return fmt::format("{} ({})", kind, source);
}

std::string triggers_words(const Json& doc) {
    const Json& triggers = member(doc, "triggers");
    std::vector<std::string> phrases;
    if (triggers.is_array()) {
        for (const auto& t : triggers) {
            const std::string* type = text_at(t, "type");
            const std::string kind = type ? *type : std::string();
            if (type && kind == "cron") {
                const std::string* tz = text_at(t, "tz");
                phrases.push_back(fmt::format("cron `{}`{}", text_or(t, "expr", "?"),
                                              tz && *tz == "utc" ? " UTC" : ""));
            } else if (type && kind == "webhook") {
                phrases.push_back(fmt::format("webhook `{}`", text_or(t, "slug", "?")));
            } else if (type && kind == "event") {
                phrases.push_back(fmt::format("event `{}`", text_or(t, "topic", "?")));
            } else if (type && kind == "task") {
                const std::string* on = text_at(t, "on");
                phrases.push_back(fmt::format("when task `{}` {}", text_or(t, "task", "?"),
                                              on && *on == "start" ? "starts" : "ends"));
            } else {
                // A trigger of unknown or missing type is shown as raw JSON so that it is not
                // silently left out of the list.
                phrases.push_back(platform::json::dump(t));
            }
        }
    }
    // Reached for an empty list and also when triggers is missing or not an array.
    if (phrases.empty()) return "by hand only";
    return fmt::format("{}", fmt::join(phrases, ", "));
}

// Gives no value unless the request's status is exactly "pending", so callers can leave the phrase
// out.
std::optional<std::string> pending_change_words(const Json& doc) {
    const Json& request = member(doc, "change_request");
    const std::string* status = text_at(request, "status");
    if (!status || *status != "pending") return std::nullopt;
    std::string words = underscores_to_blanks(text_or(member(request, "change"), "action", "?"));
    if (const std::string* by = text_at(request, "by")) words += fmt::format(", asked by {}", *by);
    return words;
}

// The limit is in bytes but the remainder is counted in characters. The suffix comes on top of the
// limit: 305 ASCII bytes cut at 300 give 300 bytes followed by "… (5 more characters)".
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Moves the cut back to a character boundary so a multi-byte UTF-8 character is not split.
    const std::size_t at = platform::text::floor_char_boundary(text, limit);
    return fmt::format("{}… ({} more characters)", text.substr(0, at),
                       platform::text::count_scalars(text.substr(at)));
}

// Shows a timestamp in local time to the minute. Text that cannot be parsed or converted is
// returned unchanged rather than lost.
std::string when(std::string_view text) {
    auto parsed = DateTime::parse(text);
    if (!parsed) return std::string(text);
    const std::time_t t = static_cast<std::time_t>(parsed->secs());
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::string(text);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return n == 0 ? std::string(text) : std::string(buf, n);
}

// Puts two blanks before each line, empty ones included. A newline at the very end is dropped, and
// empty input stays empty.
std::string indent(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a carriage return that belongs to a line ending is removed; one at the end of an
        // unterminated last line is kept.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!first) out += '\n';
        first = false;
        out += "  ";
        out += line;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Matches the words anywhere in the key, ignoring ASCII case, so "X-Api-Key" and "tokens_used"
// both count as secret.
bool secret_name(std::string_view key) {
    static constexpr std::string_view kWords[] = {"key",      "token",      "secret",
                                                  "password", "passwd",     "authorization",
                                                  "auth",     "credential", "cookie"};
    const std::string lowered = platform::text::ascii_lower(key);
    for (auto w : kWords) {
        if (lowered.find(w) != std::string::npos) return true;
    }
    return false;
}

// Entry point of the masking walk. A scalar passed directly comes back as it is, since there is no
// key to judge it by.
Json masked(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(masked(v));
        return out;
    }
    if (value.is_object()) return masked_object(value);
    return value;
}

std::optional<std::int64_t> millis_between(std::string_view from, std::string_view to) {
    auto a = DateTime::parse(from);
    auto b = DateTime::parse(to);
    if (!a || !b) return std::nullopt;
    // Widened before subtracting, since nanoseconds overflow 64 bits after about 292 years. The
    // nanosecond difference may be negative and borrows from the seconds: 1.9 s to 3.1 s is
    // 2000000000 - 800000000, giving 1200 ms.
    const __int128 nanos = (static_cast<__int128>(b->secs()) - a->secs()) * 1'000'000'000 +
                           (static_cast<__int128>(b->nanos()) - a->nanos());
    const __int128 ms = nanos / 1'000'000;  // truncates toward zero
    // Results outside the 64-bit range are clamped to its ends instead of wrapping.
    if (ms > INT64_MAX) return INT64_MAX;
    if (ms < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(ms);
}

std::string run_line(const Json& run) {
    const std::string* started = text_at(run, "started_at");
    std::string out =
        fmt::format("{} — {}, {}", text_or(run, "id", "?"),
                    started ? when(*started) : std::string(), state_words(member(run, "state")));
    const std::string* finished = text_at(run, "finished_at");
    if (started && finished) {
        if (auto ms = millis_between(*started, *finished)) {
            // An end before the start gives a negative span, which is shown as zero.
            out += fmt::format(", took {}", duration_words(*ms < 0 ? 0 : *ms));
        }
    }
    out += fmt::format(", {}", fired_by_words(member(run, "fired_by")));
    const Json& usage = member(run, "usage");
    const std::uint64_t calls =
        platform::json::whole_number(member(usage, "tool_calls")).value_or(0);
    const Json& cost = member(usage, "cost_usd");
    const bool has_cost = cost.is_number() && cost.get<double>() != 0.0;
    // Usage is left out only when both the call count and the cost are zero or absent.
    if (calls != 0 || has_cost) {
        out += fmt::format(" · {} tool calls, ${}", calls, cost_text(cost, 2));
    }
    return out;
}

// Distinguishes no choice from a bad one: a missing or blank timezone succeeds with an empty
// optional, while an unknown word is an error. Case and surrounding blanks are ignored, so " UTC "
// is accepted.
tools::ToolResult<std::optional<CronZone>> zone_arg(const Json& params) {
    const std::string* zone = text_at(params, "timezone");
    if (!zone) return std::optional<CronZone>();
    const std::string word = platform::text::ascii_lower(platform::text::trim_unicode(*zone));
    if (word == "utc") return std::optional<CronZone>(CronZone::Utc);
    if (word == "local") return std::optional<CronZone>(CronZone::Local);
    if (word.empty()) return std::optional<CronZone>();
    return std::unexpected(tools::ToolError::InvalidArgument(
        fmt::format("timezone \"{}\" — use \"local\" or \"utc\"", word)));
}

}  // namespace kestrova::tasks
