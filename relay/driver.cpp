/*
 * Runs one turn on two threads: a worker carries the HTTP transfer and queues a status, pieces of
 * bytes and an end, while the caller's thread takes them off in `Turn::run`. Pieces are cut into
 * lines, and each line goes through `on_line` to `on_event`, which updates the turn's totals and
 * the current leg and calls the narrator. Tool calls for the desktop run and are posted inside
 * that same call, so the next line waits until the post has returned. The handlers share one
 * convention: an empty optional means read on, and a value ends the turn.
 */
#include "relay/driver.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/upstream.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/rt.h"
#include "platform/text.h"
#include "platform/time.h"

namespace kestrova::relay {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<TurnOutcome, TurnFailure>;

constexpr std::string_view kCheck = "\xE2\x9C\x93";   // ✓
constexpr std::string_view kCross = "\xE2\x9C\x97";   // ✗
constexpr std::string_view kSquare = "\xE2\x8F\xB9";  // ⏹

// The longest wait between two looks at the run's stop and the idle clock. A stop also wakes
// the driver at once; this bounds the wait should that wake-up be lost.
constexpr std::chrono::milliseconds kPollInterval{100};
// How long a tool result may still take when the run was stopped before its post began.
constexpr std::chrono::milliseconds kStoppedPostGrace{100};
// An error answer is read up to this size; the rest is dropped.
constexpr std::size_t kMaxRefusalBytes = std::size_t{1} << 20;
// Stream pieces held between the transfer and the driver; a full queue holds the transfer back.
constexpr std::size_t kQueuedPieces = 16;

// What the transfer thread hands the driver.
struct StreamStart {
    long status = 0;
};
struct StreamPiece {
    // An owned copy, because the piece waits in the queue after the transfer's callback has
    // returned. Pieces may be cut anywhere, even inside a line.
    std::string bytes;
};
struct StreamEnd {
    std::optional<platform::http::HttpError> error;
};
// Carries nothing: its arrival makes the queue wait return, so that the stop check after the wait
// runs.
struct Wake {};
using StreamMsg = std::variant<StreamStart, StreamPiece, StreamEnd, Wake>;

// Collects the current leg and decides when it is over. Usage only marks a leg as complete; it
// stays open until the next delta, the next usage or `run_complete`, so tool calls that arrive
// after the usage still count in it.
class LegTracker {
  public:
    LegSummary leg;
    bool usage_seen = false;
    Clock::time_point start = Clock::now();

    // Leaves the index as it is, so that `run_complete` can end the last leg without starting
    // another.
    void close(TurnNarrator& narrator) {
        leg.duration_ms = platform::time::millis_since(start);
        narrator.leg_finished(leg);
        const std::uint32_t index = leg.index;
        leg = LegSummary{};
        leg.index = index;
        // Left set, this would make each later delta open a leg of its own.
        usage_seen = false;
        start = Clock::now();
    }
    // A delta or usage after the leg's usage begins the next model call.
    void next_after_usage(TurnNarrator& narrator) {
        // Three usages in a row therefore give legs 0, 1 and 2: the first only sets the mark, and
        // the other two each close a leg before they are recorded.
        if (!usage_seen) return;
        close(narrator);
        leg.index += 1;
        narrator.leg_started(leg.index);
    }
};

// The state of a single turn. It keeps references to the token, the narrator and the stop, which
// must outlive it, and `run` moves the outcome out, so an object serves one call.
class Turn {
  public:
    Turn(const std::string& token, const LocalTools* tools,
         std::optional<std::chrono::milliseconds> time_limit, TurnNarrator& narrator,
         const TurnStop& stop)
        : token_(token), tools_(tools), time_limit_(time_limit), narrator_(narrator), stop_(stop) {}

    Result run(const Json& request);

  private:
    platform::http::Request post_request(std::string_view path, std::string body) const {
        platform::http::Request r = core::api_json_post(path, token_, std::move(body));
        // The stream and the tool-result posts share the turn's pool.
        r.pool = pool_;
        if (time_limit_) r.timeout = *time_limit_;
        return r;
    }

    bool stopped() const { return stop_.cancel.stop_requested(); }

    // Some(result) when the line ends the turn.
    std::optional<Result> on_line(std::string_view line);
    std::optional<Result> on_event(const Json& event);
    std::optional<Result> on_tool_start(const Json& event);
    // The call was announced to the narrator already.
    std::optional<Result> answer_stop_tool(std::string_view id, std::string_view name,
                                           const Json& input);
    void server_call_finished(const Json& event);
    // Stopped when the run's stop aborted the post.
    std::optional<Result> post_tool_result(std::string_view tool_id, std::string_view output,
                                           bool is_error);

    const std::string& token_;
    const LocalTools* tools_;
    std::optional<std::chrono::milliseconds> time_limit_;
    TurnNarrator& narrator_;
    const TurnStop& stop_;
    std::shared_ptr<platform::http::ConnectionPool> pool_ =
        std::make_shared<platform::http::ConnectionPool>();

    TurnOutcome outcome_;
    LegTracker tracker_;
    // Calls the cloud runs itself, from their start event to their result, by tool id. The start
    // event is kept whole because the name and input are taken from it when the result comes.
    std::map<std::string, std::pair<Json, Clock::time_point>, std::less<>> server_calls_;
};

// Each pass waits for one message, then checks in a fixed order: the stop, a dead transfer, the
// idle clock, and last the message itself. Every return goes through `cleanup`, which ends the
// transfer.
Result Turn::run(const Json& request) {
    platform::http::Request req = post_request(kRunStreamPath, platform::json::dump(request));

    auto [tx, rx] = platform::rt::bounded_channel<StreamMsg>(kQueuedPieces);
    // Separate from the run's stop, since a time-out, a failure or a normal end must also end the
    // transfer.
    std::stop_source abort;
    // Copied before `tx` moves into the worker's lambda; the stop callback needs a sender of its
    // own.
    platform::rt::Sender<StreamMsg> waker = tx;
    auto transfer = platform::rt::spawn_blocking(
        [req = std::move(req), tx = std::move(tx), token = abort.get_token()]() mutable {
            std::optional<platform::http::HttpError> error;
            try {
                auto res = platform::http::stream(
                    req,
                    [&](long status, const platform::http::Headers&) {
                        return tx.send(StreamStart{status}, token);
                    },
                    [&](std::string_view piece) {
                        return tx.send(StreamPiece{std::string(piece)}, token);
                    },
                    token);
                if (!res) error = std::move(res.error());
            } catch (const std::exception& e) {
                // The exception becomes an ordinary stream end, so the driver reports it like a
                // failed transfer. The result of `join` is dropped and would not show it.
                error = platform::http::HttpError{0, e.what()};
            }
            (void)tx.send(StreamEnd{std::move(error)}, token);
        });

    // The run's stop aborts the transfer and wakes the driver at once.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    // If the stop was requested already, the callback runs right here, on this thread; otherwise
    // it runs on the thread that requests the stop.
    on_stop.emplace(stop_.cancel, std::function<void()>([&abort, &waker] {
                        abort.request_stop();
                        // A wake that finds the queue full may be dropped: the driver then has a
                        // message to take anyway and checks the stop right after it.
                        StreamMsg wake = Wake{};
                        (void)waker.try_send(wake);
                    }));
    // Declared after everything it refers to, so it is destroyed first, while those objects still
    // live.
    struct Cleanup {
        std::optional<std::stop_callback<std::function<void()>>>& on_stop;
        std::stop_source& abort;
        platform::rt::Receiver<StreamMsg>& rx;
        platform::rt::JoinHandle<void>& transfer;
        ~Cleanup() {
            // The order matters. Resetting the callback waits for one that is running on another
            // thread, so nothing uses `abort` or `waker` afterwards. The abort and the closed
            // queue then release the transfer, and only after that is it joined; joining first
            // could block on a transfer that still waits.
            on_stop.reset();
            abort.request_stop();
            rx.close();
            (void)transfer.join();
        }
    } cleanup{on_stop, abort, rx, transfer};

    // Empty until the answer's head arrives, which tells a service that was never reached from one
    // that refused.
    std::optional<long> status;
    std::string refusal;      // the body of an error answer
    std::string pending;      // bytes of the line being read
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    Clock::time_point last = Clock::now();

    for (;;) {
        const auto idle_deadline = last + stop_.idle_limit;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle_deadline - Clock::now());
        // With ten minutes left the wait is 100 ms, with 30 ms left it is 30 ms, and past the
        // deadline it is 0, which still picks up a queued message.
        auto msg = rx.recv_for(std::clamp(left, std::chrono::milliseconds(0), kPollInterval));
        // Checked before the message is looked at, so a stop wins even over a `run_complete` that
        // is already here.
        if (stopped()) return std::unexpected(TurnFailure::stopped());
        // The transfer may have queued its end after the wait above ran out, so the queue is
        // looked at once more. Only a finished transfer with an empty queue is an unexpected end.
        if (!msg && transfer.is_finished()) {
            msg = rx.try_recv();
            if (!msg)
                msg =
                    StreamEnd{platform::http::HttpError{0, "the stream reader ended unexpectedly"}};
        }
        if (!msg) {
            if (Clock::now() >= idle_deadline) {
                return std::unexpected(TurnFailure::timed_out(status ? outcome_ : TurnOutcome{}));
            }
            continue;
        }
        last = Clock::now();

        if (auto* start = std::get_if<StreamStart>(&*msg)) {
            status = start->status;
            // The first leg begins with a successful answer, so a refused turn narrates nothing
            // and the leg's duration leaves out the time spent connecting.
            if (platform::http::is_success(*status)) {
                tracker_.start = Clock::now();
                narrator_.leg_started(0);
            }
            continue;
        }
        if (auto* piece = std::get_if<StreamPiece>(&*msg)) {
            if (!status || !platform::http::is_success(*status)) {
                // Only the room left is filled: with 1,048,000 bytes held and 1,000 arriving, 576
                // are added. Later pieces are still taken off the queue, so the transfer can reach
                // its end.
                if (refusal.size() < kMaxRefusalBytes)
                    refusal.append(piece->bytes, 0, kMaxRefusalBytes - refusal.size());
                continue;
            }
            pending.append(piece->bytes);
            std::size_t begin = 0;
            for (;;) {
                // Bytes searched before are skipped. With "ab" held (`scanned` 2) and "c\nd\n"
                // arriving, the search starts at 2 and finds 3; the next starts at 4 and finds 5.
                const auto nl = pending.find('\n', std::max(scanned, begin));
                if (nl == std::string::npos) break;
                // One piece can hold many lines, and a tool call among them may have taken long,
                // so the stop is checked before each line.
                if (stopped()) return std::unexpected(TurnFailure::stopped());
                std::string_view line(pending.data() + begin, nl - begin);
                if (auto done = on_line(line)) return std::move(*done);
                begin = nl + 1;
            }
            // Done once for the whole piece, after the loop: the lines handed out are views into
            // `pending`, and cutting per line would move the rest each time.
            pending.erase(0, begin);
            scanned = pending.size();
            if (pending.size() > kMaxLineBytes) {
                return std::unexpected(
                    TurnFailure::failed("stream read failed: a line is longer than 64 MiB"));
            }
            last = Clock::now();  // tool calls and posts may have taken a while
            continue;
        }
        if (std::holds_alternative<Wake>(*msg)) continue;

        auto& end = std::get<StreamEnd>(*msg);
        if (!status) {
            // Nothing came back: the service was never reached.
            const auto& e = *end.error;
            // A time-out counts as the turn's own only when the caller set a limit; otherwise no
            // answer means unreachable.
            if (e.timed_out && time_limit_) {
                return std::unexpected(TurnFailure::timed_out(TurnOutcome{}));
            }
            return std::unexpected(
                TurnFailure::failed(fmt::format("server stream door unreachable: {}", e.message)));
        }
        if (!platform::http::is_success(*status)) {
            // The body is quoted only when it arrived whole and is valid UTF-8; otherwise the
            // reason is worked out from an empty text.
            std::string body = end.error || !platform::text::is_valid_utf8(refusal)
                                   ? std::string()
                                   : std::move(refusal);
            return std::unexpected(TurnFailure::failed(fmt::format(
                "server stream door failed (HTTP {}): {}", *status, refusal_reason(body))));
        }
        if (end.error) {
            if (end.error->timed_out) return std::unexpected(TurnFailure::timed_out(outcome_));
            return std::unexpected(
                TurnFailure::failed(fmt::format("stream read failed: {}", end.error->message)));
        }
        // A last line without its line feed still counts.
        if (!pending.empty()) {
            if (auto done = on_line(pending)) return std::move(*done);
        }
        // A connection that closes in good order is still a failure, because only `run_complete`
        // completes a turn.
        return std::unexpected(TurnFailure::failed("stream ended without run_complete"));
    }
}

// The UTF-8 check comes before the parse, so bad bytes end the turn even in a line that is no
// event. One carriage return is dropped first, for streams that end lines with CR LF.
std::optional<Result> Turn::on_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!platform::text::is_valid_utf8(line)) {
        return std::unexpected(
            TurnFailure::failed("stream read failed: stream did not contain valid UTF-8"));
    }
    auto event = event_of_line(line);
    if (!event) return std::nullopt;
    return on_event(*event);
}

std::optional<Result> Turn::on_event(const Json& event) {
    // Looked at before the event word, so an error that also names an event still fails the turn.
    if (string_field(event, "type") == "Error") {
        return std::unexpected(TurnFailure::failed(fmt::format(
            "server run failed: {}", string_field(event, "message").value_or("unknown"))));
    }
    const auto kind = string_field(event, "event");
    if (!kind) return std::nullopt;
    LegSummary& leg = tracker_.leg;

    if (*kind == "delta") {
        const auto content = string_field(event, "content");
        if (!content) return std::nullopt;
        const std::string type = string_field(event, "stream_type").value_or("message");
        // The answer takes "message" deltas only, while the leg's text below takes everything but
        // reasoning.
        if (type == "message") outcome_.text += *content;
        // Must come before the leg is written to, or this delta would land in the leg that its
        // usage already completed. `leg` stays valid because closing assigns into the same object.
        tracker_.next_after_usage(narrator_);
        (type == "reasoning" ? leg.reasoning : leg.text) += *content;
        narrator_.delta(type, *content);
        return std::nullopt;
    }
    if (*kind == "usage") {
        const auto model = string_field(event, "model");
        const auto input = int_field(event, "input_tokens");
        const auto output = int_field(event, "output_tokens");
        const auto cache = int_field(event, "cache_read_input_tokens");
        const auto cost = number_field(event, "total_cost_usd");
        if (model) outcome_.model = model;
        // The turn's totals add up over its usages, with a missing count as 0, while the leg's
        // fields below are set, since a leg gets just one usage.
        outcome_.input_tokens += input.value_or(0);
        outcome_.output_tokens += output.value_or(0);
        outcome_.usage_events += 1;
        outcome_.cache_read_tokens += cache.value_or(0);
        if (cost) {
            outcome_.cost_usd += *cost;
            // Counted apart from the usages, so a reader can tell a cost of zero from usages that
            // named none.
            outcome_.cost_events += 1;
        }
        tracker_.next_after_usage(narrator_);
        // Set after the line above, which may close a leg and clear the mark.
        tracker_.usage_seen = true;
        if (model) leg.model = model;
        leg.input_tokens = input.value_or(0);
        leg.output_tokens = output.value_or(0);
        leg.total_tokens = int_field(event, "total_tokens");
        leg.reasoning_tokens = int_field(event, "reasoning_tokens");
        leg.cache_read_tokens = cache;
        leg.cost_usd = cost;
        return std::nullopt;
    }
    if (*kind == "memory") {
        outcome_.memory_notes.push_back(memory_note(event));
        return std::nullopt;
    }
    if (*kind == "tool_start") return on_tool_start(event);
    if (*kind == "tool_result") {
        // Results of desktop calls are passed over, as those were narrated when they ran.
        if (ran_on_server(event)) server_call_finished(event);
        return std::nullopt;
    }
    if (*kind == "run_complete") {
        tracker_.close(narrator_);
        return Result(std::move(outcome_));
    }
    return std::nullopt;
}

// Announces the call, then takes one of three ways: remember a call the cloud runs, answer the
// stop tool, or run the call here and post its result.
std::optional<Result> Turn::on_tool_start(const Json& event) {
    tracker_.leg.tool_count += 1;
    const std::string name = string_field(event, "name").value_or("");
    std::string id = string_field(event, "tool_id").value_or("");
    Json input = event.value("input", Json());
    narrator_.tool_started(id, name, platform::json::dump(input));
    if (ran_on_server(event)) {
        server_calls_.insert_or_assign(std::move(id), std::make_pair(event, Clock::now()));
        return std::nullopt;
    }
    if (stop_.stop_tool && *stop_.stop_tool == name) return answer_stop_tool(id, name, input);

    // Taken now because `input` is moved into the tool below.
    const std::string shown = compact(input);
    const auto start = Clock::now();
    std::string output;
    bool is_error = false;
    if (tools_ == nullptr) {
        // The refusal is posted like any tool error, so the cloud gets a result and the turn goes
        // on.
        output = fmt::format("tool \"{}\" is not available in this host", name);
        is_error = true;
    } else {
        std::expected<Json, std::string> result = std::unexpected(std::string());
        // A tool that throws becomes an error result for the model; uncaught, the exception would
        // end the whole turn.
        try {
            result = tools_->execute(name, std::move(input));
        } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("Internal error: {}", e.what()));
        } catch (...) {
            result = std::unexpected(std::string("Internal error: the tool failed unexpectedly"));
        }
        if (result) {
            // A string goes out as its bare text, without JSON quotes; any other value is sent as
            // JSON.
            output =
                result->is_string() ? result->get<std::string>() : platform::json::dump(*result);
        } else {
            output = std::move(result.error());
            is_error = true;
        }
    }
    outcome_.tool_lines.push_back(fmt::format("{} {} {}", is_error ? kCross : kCheck, name, shown));
    // Called before the post, so the duration covers the tool alone.
    narrator_.tool_finished(id, name, output, is_error, platform::time::millis_since(start));
    return post_tool_result(id, output, is_error);
}

std::optional<Result> Turn::answer_stop_tool(std::string_view id, std::string_view name,
                                             const Json& input) {
    // Only a flag for the caller: the stream is read on until it ends the turn.
    outcome_.stop_requested = true;
    outcome_.tool_lines.push_back(fmt::format("{} {} {}", kSquare, name, compact(input)));
    constexpr std::string_view kSent = "Feedback loop stop signal sent.";
    narrator_.tool_finished(id, name, kSent, false, 0);
    return post_tool_result(id, kSent, false);
}

void Turn::server_call_finished(const Json& event) {
    const std::string id = string_field(event, "tool_id").value_or("");
    auto it = server_calls_.find(id);
    // A result with no known start, or a second one for the same id, is dropped.
    if (it == server_calls_.end()) return;
    // Moved out before the erase, which destroys the map's entry.
    const auto [started, at] = std::move(it->second);
    server_calls_.erase(it);
    const std::string name = string_field(started, "name").value_or("");
    const Json input = started.value("input", Json());
    const std::string output = string_field(event, "output").value_or("");
    const bool is_error = bool_field(event, "is_error").value_or(false);
    outcome_.tool_lines.push_back(
        fmt::format("{} {} {}", is_error ? kCross : kCheck, name, compact(input)));
    narrator_.tool_finished(id, name, output, is_error, platform::time::millis_since(at));
}

// A failed delivery adds a tool line and the turn goes on; only an aborted post ends it. The
// status of the answer is not looked at.
std::optional<Result> Turn::post_tool_result(std::string_view tool_id, std::string_view output,
                                             bool is_error) {
    platform::http::Request req =
        post_request(kToolResultPath, tool_result_body(tool_id, output, is_error));
    // A post never waits for ever: it is bounded like a silent stream, and the run's stop aborts
    // it. When the stop came while the tool ran, the cloud still gets a short chance to hear
    // the result.
    const bool stopped_before = stopped();
    // For example, an idle limit of 10 minutes and a time limit of 30 s give 30 s; once stopped,
    // the same turn gives 100 ms.
    auto limit = stopped_before ? kStoppedPostGrace : stop_.idle_limit;
    if (time_limit_) limit = std::min(limit, *time_limit_);
    req.timeout = limit;
    // The run's token would cancel the post at once if the stop had already come, so an empty one
    // is passed then. `run` ends the turn at its next stop check.
    auto res = platform::http::send(req, stopped_before ? std::stop_token{} : stop_.cancel);
    if (!res) {
        if (res.error().cancelled) return std::unexpected(TurnFailure::stopped());
        outcome_.tool_lines.push_back(
            fmt::format("{} tool_result delivery failed: {}", kCross, res.error().message));
    }
    return std::nullopt;
}

}  // namespace

std::expected<TurnOutcome, TurnFailure> drive_turn(
    const std::string& token, const Json& request, const LocalTools* tools,
    std::optional<std::chrono::milliseconds> time_limit, TurnNarrator& narrator,
    const TurnStop& stop) {
    Turn turn(token, tools, time_limit, narrator, stop);
    return turn.run(request);
}

}  // namespace kestrova::relay
