#pragma once

// The sentences the task tools answer in: tasks, triggers, fire causes, runs and pending changes
// in short English phrases, long texts shortened, secrets hidden. Every helper reads plain JSON
// and has a fixed fallback for a missing field or one of another type, so a malformed document
// never makes a tool fail; only zone_arg can refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"
#include "tasks/trigger.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

// What replaces every hidden value.
inline constexpr std::string_view kMask = "«hidden»";

// "archived", "proposed, waiting for the user's approval", "on" or "off".
std::string task_state_word(const Json& doc);
// A run's state: "failed (exit 2; boom)", with the reaper's sentence when one closed it.
std::string state_words(const Json& state);
// "project {last folder}" or "global".
std::string project_words(const Json& doc);
// "1.5s" below a minute (to the nearest tenth, halves away from zero), "1m 1s" below an hour, else
// "2h 1m".
std::string duration_words(std::int64_t ms);
// Why a run started: "on schedule", "by hand (ui)", "when task `a` ended (link 1)", ...
std::string fired_by_words(const Json& fired_by);
// The task's triggers as phrases joined by ", ", or "by hand only".
std::string triggers_words(const Json& doc);
// "run now, asked by agent-7" while a change request is pending; nothing otherwise.
std::optional<std::string> pending_change_words(const Json& doc);
// The text when it has at most `limit` bytes; else its head, cut at a character boundary, and
// "… ({n} more characters)".
std::string cut(std::string_view text, std::size_t limit);
// An RFC 3339 stamp in the machine's local zone as "%Y-%m-%d %H:%M"; other text unchanged.
std::string when(std::string_view text);
// Each line with two blanks before it ("\r\n" read as a line break).
std::string indent(std::string_view text);
// Whether the key names a secret (key, token, secret, password, passwd, authorization, auth,
// credential, cookie; any ASCII case, as a part of the key).
bool secret_name(std::string_view key);
// A copy with every secret value replaced by the mask: the values of "env" and "headers", and
// plain values (alone or in arrays) under a secret-named key.
Json masked(const Json& value);
// One line for a run: id, start, state, duration, cause, and its usage when there was any.
std::string run_line(const Json& run);
// The "timezone" parameter: UTC, local, or nothing when absent or blank.
[[nodiscard]] tools::ToolResult<std::optional<CronZone>> zone_arg(const Json& params);

// Milliseconds from `from` to `to` (both RFC 3339), truncated toward zero and saturating; none
// when either does not parse.
std::optional<std::int64_t> millis_between(std::string_view from, std::string_view to);

}  // namespace kestrova::tasks
