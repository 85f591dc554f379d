#pragma once

// One agent turn on the cloud's run stream: the driver opens the stream, reads its events a line
// at a time, runs the tool calls the cloud hands to the desktop, posts their results back while
// the stream stays open, answers the stop tool itself, and reports every step to a narrator. It
// blocks its thread for the whole turn and knows nothing of run events or the UI.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "relay/protocol.h"

namespace kestrova::relay {

// What a completed turn gathered (and, for a timed-out one, what it gathered so far).
struct TurnOutcome {
    std::string text;                     // every "message" delta, joined
    std::vector<std::string> tool_lines;  // one per tool call and per undelivered result
    std::vector<std::string> memory_notes;
    std::optional<std::string> model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    double cost_usd = 0.0;
    std::uint32_t usage_events = 0;
    std::uint32_t cost_events = 0;
    bool stop_requested = false;  // the stop tool was answered
};

struct TurnFailure {
    enum class Kind { TimedOut, Failed, Stopped };
    Kind kind = Kind::Failed;
    TurnOutcome partial;  // TimedOut only
    std::string message;  // Failed only

    static TurnFailure timed_out(TurnOutcome partial) {
        return TurnFailure{Kind::TimedOut, std::move(partial), {}};
    }
    static TurnFailure failed(std::string message) {
        return TurnFailure{Kind::Failed, {}, std::move(message)};
    }
    static TurnFailure stopped() { return TurnFailure{Kind::Stopped, {}, {}}; }
};

// One model call of the turn, handed to the narrator when it ends.
struct LegSummary {
    std::uint32_t index = 0;
    std::string text;
    std::string reasoning;
    std::optional<std::string> model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<std::int64_t> total_tokens;
    std::optional<std::int64_t> reasoning_tokens;
    std::optional<std::int64_t> cache_read_tokens;
    std::optional<double> cost_usd;
    std::uint64_t duration_ms = 0;
    std::uint32_t tool_count = 0;
};

// Watches a turn; every call comes on the driver's thread, in stream order.
class TurnNarrator {
  public:
    virtual ~TurnNarrator() = default;
    virtual void leg_started(std::uint32_t index) = 0;
    virtual void delta(std::string_view stream_type, std::string_view content) = 0;
    virtual void leg_finished(const LegSummary& leg) = 0;
    // `input` is the arguments' JSON text without white space, never shortened.
    virtual void tool_started(std::string_view tool_id, std::string_view name,
                              std::string_view input) = 0;
    virtual void tool_finished(std::string_view tool_id, std::string_view name,
                               std::string_view output, bool is_error,
                               std::uint64_t duration_ms) = 0;
};

// The tools the desktop runs for the cloud. The error is the failure text shown to the model.
class LocalTools {
  public:
    virtual ~LocalTools() = default;
    [[nodiscard]] virtual std::expected<Json, std::string> execute(std::string_view name,
                                                                   Json input) const = 0;
};

// How a turn is ended early.
struct TurnStop {
    // A tool the driver answers without running it (the feedback loop's stop tool).
    std::optional<std::string> stop_tool;
    // The run's stop. It is noticed at once while the driver waits on the stream or on a
    // tool-result post (the transfer is aborted and the turn ends as stopped); a tool call in
    // progress runs to its end.
    std::stop_token cancel;
    // A stream that brings no byte for this long ends the turn as timed out.
    std::chrono::milliseconds idle_limit = std::chrono::minutes(10);
};

// The longest stream line accepted; a longer one ends the turn as a read failure.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Runs one turn against `api_url` of the run-stream path with the bearer `token`. `tools` may
// be null (a call the desktop should run is then refused); `time_limit` bounds the whole HTTP
// exchange when given.
[[nodiscard]] std::expected<TurnOutcome, TurnFailure> drive_turn(
    const std::string& token, const Json& request, const LocalTools* tools,
    std::optional<std::chrono::milliseconds> time_limit, TurnNarrator& narrator,
    const TurnStop& stop);

}  // namespace kestrova::relay
