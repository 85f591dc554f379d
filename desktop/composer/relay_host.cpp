/*
 * Runs one agent turn through the cloud relay while its tools execute locally. A turn looks up its
 * model binding, builds and checks the declared tools, and assembles the request; a blocking-pool
 * thread then drives the exchange and narrates it into an unbounded channel. The calling thread
 * drains that channel, turning each item into run events and rebuilding the conversation, and
 * joins the task only once the channel has closed. This keeps the events in narration order, and
 * it ends only because the worker holds the sole sender.
 */
#include "desktop/composer/relay_host.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent_tools/executor/dispatcher.h"
#include "agents/agent/worn.h"
#include "agents/callbacks/callback_events.h"
#include "desktop/composer/workspace_tools.h"
#include "platform/json.h"
#include "platform/rt.h"
#include "platform/time.h"
#include "platform/uuid.h"
#include "relay/driver.h"

namespace kestrova::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// A token count as a run event carries it: negative counts as 0, then cut to 32 bits.
std::uint32_t count32(std::int64_t v) {
    // -5 gives 0, 1500 stays 1500, and 4294967297 (2^32 + 1) gives 1, because the conversion keeps
    // the low 32 bits and does not clamp at the top.
    return static_cast<std::uint32_t>(std::max<std::int64_t>(v, 0));
}

// What the turn's thread tells the side that emits the run's events.
struct LegStarted {
    std::uint32_t index = 0;
};
// Owns its texts: the narrator is handed views, and the item is read later on another thread.
struct Delta {
    std::string stream_type, content;
};
// Filled by position in leg_finished, so the field order here and the argument order there must
// change together; neighbours of one type, such as the input and output tokens, would swap without
// a compile error.
struct LegFinished {
    std::optional<std::int64_t> total_tokens, reasoning_tokens;
    std::string text, reasoning;
    std::uint64_t duration_ms = 0;
    std::int64_t input_tokens = 0, output_tokens = 0;
    std::uint32_t index = 0, tool_count = 0;
};
struct ToolStarted {
    std::string tool_id, tool_name, input;
};
struct ToolFinished {
    std::string tool_id, tool_name, output;
    bool is_error = false;
    std::uint64_t duration_ms = 0;
};
using HostEvent = std::variant<LegStarted, Delta, LegFinished, ToolStarted, ToolFinished>;

// Never blocks the driver: the channel is unbounded, and once the receiving side is gone the
// narration is dropped.
class ChannelNarrator final : public relay::TurnNarrator {
  public:
    explicit ChannelNarrator(platform::rt::Sender<HostEvent> tx) : tx_(std::move(tx)) {}
    void leg_started(std::uint32_t index) override { send(LegStarted{index}); }
    void delta(std::string_view type, std::string_view content) override {
        send(Delta{std::string(type), std::string(content)});
    }
    void leg_finished(const relay::LegSummary& leg) override {
        send(LegFinished{leg.total_tokens, leg.reasoning_tokens, leg.text, leg.reasoning,
                         leg.duration_ms, leg.input_tokens, leg.output_tokens, leg.index,
                         leg.tool_count});
    }
    void tool_started(std::string_view id, std::string_view name, std::string_view input) override {
        send(ToolStarted{std::string(id), std::string(name), std::string(input)});
    }
    void tool_finished(std::string_view id, std::string_view name, std::string_view output,
                       bool is_error, std::uint64_t duration_ms) override {
        send(ToolFinished{std::string(id), std::string(name), std::string(output), is_error,
                          duration_ms});
    }

  private:
    void send(HostEvent event) { (void)tx_.send(std::move(event)); }
    platform::rt::Sender<HostEvent> tx_;
};

// The turn's workspace executor, cut down to the tools the agent declared: a call of any other
// name fails exactly as a call of a tool the executor does not have.
class DeclaredTools final : public relay::LocalTools {
  public:
    DeclaredTools(std::shared_ptr<const tools::ToolExecutor> executor, std::set<std::string> names)
        : executor_(std::move(executor)), names_(std::move(names)) {}
    [[nodiscard]] std::expected<relay::Json, std::string> execute(
        std::string_view name, relay::Json input) const override {
        // Checked on each call, because the executor may know more tools than the agent declared.
        if (!names_.contains(std::string(name))) {
            return std::unexpected(
                tools::ToolError::NotFound("Tool not found: " + std::string(name)).to_string());
        }
        auto result = executor_->execute(name, std::move(input));
        if (!result) return std::unexpected(result.error().to_string());
        return std::move(*result);
    }

  private:
    std::shared_ptr<const tools::ToolExecutor> executor_;
    std::set<std::string> names_;
};

// The agent's input: the last user message, its text parts joined by line feeds.
std::string input_text(const std::vector<llm::ChatMessage>& messages) {
    // Searches from the end and stops at the first user message, even if it yields an empty text.
    // Text parts a and b with an image between them give a and b on two lines; content that is
    // neither text nor a list is dumped as JSON, and no user message gives an empty text.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != llm::Role::User) continue;
        const relay::Json& content = it->content;
        if (content.is_string()) return content.get<std::string>();
        if (content.is_array()) {
            std::string out;
            bool first = true;
            for (const auto& part : content) {
                if (!part.is_object() || part.value("type", relay::Json()) != "text") continue;
                if (!first) out += '\n';
                first = false;
                const auto text = part.find("text");
                if (text != part.end() && text->is_string()) out += text->get<std::string>();
            }
            return out;
        }
        return platform::json::dump(content);
    }
    return {};
}

relay::ToolSpec spec_of(const tools::ToolMetadata& m) {
    relay::ToolSpec spec{m.name, m.description, {}};
    for (const auto& p : m.parameters)
        spec.parameters.push_back({p.name, p.description, p.param_type, p.required});
    return spec;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

// The turn's replies and conversation, put together from the narration.
struct TurnCollector {
    agents::NodeId node_id;
    std::vector<agents::ToolResultEntry> tool_results;
    std::vector<llm::ChatMessage> messages;
    // Calls and results of the current leg wait here until it finishes, because the assistant
    // message that made the calls must come before their results. A leg with two calls yields
    // assistant, tool, tool; a following answer adds one more assistant message.
    std::vector<llm::ToolCall> pending_calls;
    std::vector<llm::ChatMessage> pending_results;
};

}  // namespace

DoorTurnExecutor::DoorTurnExecutor(std::string token, std::optional<std::string> workspace_root,
                                   RelayBindings bindings)
    : token_(std::move(token)),
      workspace_root_(std::move(workspace_root)),
      bindings_(std::move(bindings)) {}

std::expected<agents::TurnReply, agents::AgentError> DoorTurnExecutor::execute_turn(
    agents::TurnRequest request) {
    const auto start = Clock::now();
    const auto found = bindings_.find(request.model_pick);
    // Checked before AgentInit, so a pick without a binding ends the turn with no event emitted.
    if (found == bindings_.end()) {
        return std::unexpected(agents::AgentError::other(fmt::format(
            "no binding resolved for model pick \"{}\" \xE2\x80\x94 was it removed from your "
            "Kestrova models?",
            request.model_pick)));
    }
    const DoorBinding binding = found->second;
    const auto& callbacks = request.callbacks;
    const std::stop_token stop = request.stop;
    auto emit = [&](agents::CallbackEvent event) { callbacks.emit(std::move(event), stop); };
    // The turn's events name the node the agent stands for.
    const agents::NodeId node = agents::node_of(request.agent_id);

    emit(agents::CallbackEvent::AgentInit{node, "agent", request.agent_name, request.model_pick,
                                          binding.model_id, input_text(request.messages),
                                          request.system_prompt, request.can_stop_feedback});

    // The tools the agent declares, from a workspace executor built for this turn.
    std::unique_ptr<DeclaredTools> tools;
    relay::Json declarations = relay::Json::array();
    // Without declared tools no workspace root is needed and the tools pointer stays null, which
    // is what the driver is then given.
    if (!request.tool_ids.empty()) {
        if (!workspace_root_) {
            return std::unexpected(agents::AgentError::other(
                "agent declares tools but the relay run has no workspace root"));
        }
        // A project that is not a folder is told as the user reads it, not as a relay failure.
        if (auto problem = project_folder_problem(*workspace_root_))
            return std::unexpected(agents::AgentError::other(std::move(*problem)));
        auto executor = build_workspace_executor(*workspace_root_);
        if (!executor) {
            return std::unexpected(
                agents::AgentError::other(fmt::format("relay {}", executor.error())));
        }
        const auto listed = executor->registry.list();
        std::vector<std::string> available;
        for (const auto& m : listed) available.push_back(m.name);
        std::sort(available.begin(), available.end());
        std::vector<std::string> missing;
        for (const auto& name : request.tool_ids) {
            // Collects every unknown name before failing, so one error lists them all; the binary
            // search relies on the sort above. Asking for read_file and fly when only read_file is
            // registered reports fly.
            if (!std::binary_search(available.begin(), available.end(), name))
                missing.push_back(name);
        }
        if (!missing.empty()) {
            return std::unexpected(agents::AgentError::other(fmt::format(
                "Agent node '{}' declares tool(s) this run cannot provide: {}. Available: {}",
                request.agent_name, join(missing, ", "),
                available.empty() ? std::string("(none)") : join(available, ", "))));
        }
        const std::set<std::string> declared(request.tool_ids.begin(), request.tool_ids.end());
        // Walks the registry and not the request, so declarations follow registry order and a name
        // requested twice is declared once.
        for (const auto& m : listed) {
            if (declared.contains(m.name))
                declarations.push_back(relay::tool_declaration(spec_of(m)));
        }
        tools = std::make_unique<DeclaredTools>(
            std::make_shared<const tools::ToolExecutor>(std::move(*executor)), declared);
    }
    // Added outside the tool branch, so an agent with no tools of its own can still stop the loop;
    // the name is no part of DeclaredTools and is instead given to the driver through turn_stop.
    if (request.can_stop_feedback) declarations.push_back(relay::stop_feedback_declaration());

    relay::Json custom_model{{"api_key", binding.api_key},
                             {"base_url", binding.base_url},
                             {"model_id", binding.model_id}};
    // Left out rather than sent as null when the source gave none.
    if (binding.protocol) custom_model["protocol"] = *binding.protocol;
    relay::Json messages = relay::Json::array();
    try {
        for (const auto& m : request.messages) messages.push_back(relay::Json(m));
    } catch (const std::exception& e) {
        return std::unexpected(
            agents::AgentError::other(fmt::format("cannot serialize turn messages: {}", e.what())));
    }
    // Each turn gets a fresh run_id. The system prompt here is combined with the memory block,
    // while AgentInit reported the plain one.
    relay::Json run_request{
        {"custom_model", std::move(custom_model)},
        {"messages", std::move(messages)},
        {"provider", "openai_compatible"},
        {"reasoning_format", request.reasoning_format.word()},
        {"run_id", platform::uuid::new_v4()},
        {"system_prompt", agents::worn_system_prompt(request.memory_block, request.system_prompt)},
        {"task_id", "composer:" + request.agent_id.str()},
        {"tools", std::move(declarations)}};
    if (request.temperature) {
        const double t = static_cast<double>(*request.temperature);
        // JSON has no form for NaN or infinity, so such a value is sent as null; an unset
        // temperature leaves the key out altogether.
        run_request["temperature"] = std::isfinite(t) ? relay::Json(t) : relay::Json(nullptr);
    }

    // The whole exchange with the cloud and every local tool call run on a blocking-pool
    // thread; this side only turns its narration into run events, in order.
    auto [tx, rx] = platform::rt::unbounded_channel<HostEvent>();
    relay::TurnStop turn_stop;
    // Set under the same condition as the declaration above, so the driver is told of the stop
    // tool only when the model was offered it.
    if (request.can_stop_feedback) turn_stop.stop_tool = std::string(relay::kStopToolName);
    turn_stop.cancel = stop;
    turn_stop.idle_limit = idle_limit_;
    // The closure owns all it uses, by copy or move, and borrows nothing from this frame. Moving
    // tx matters most: a sender left behind here would keep the channel open and the receive loop
    // waiting forever. It is mutable so that it can move tx on and reset tools.
    auto task = platform::rt::spawn_blocking([token = token_, run_request = std::move(run_request),
                                              tools = std::move(tools), tx = std::move(tx),
                                              turn_stop = std::move(turn_stop)]() mutable {
        // Takes over the only sender; its destruction when the closure's body ends, also on an
        // exception, closes the channel and lets the receive loop finish.
        ChannelNarrator narrator(std::move(tx));
        auto result =
            relay::drive_turn(token, run_request, tools.get(), std::nullopt, narrator, turn_stop);
        // The executor and its code-index connection are gone before the turn is: the pool
        // would otherwise drop this closure (and close the store) only after the join.
        tools.reset();
        return result;
    });

    TurnCollector collector{node, {}, {}, {}, {}};
    // Draining to the end before the join puts every narrated event ahead of the closing
    // AgentCompleted or AgentError.
    while (auto event = rx.recv()) {
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, LegStarted>) {
                    emit(agents::CallbackEvent::BeforeLlmCall{node, "agent", e.index});
                } else if constexpr (std::is_same_v<T, Delta>) {
                    emit(agents::CallbackEvent::LlmDelta{node, "agent", std::move(e.stream_type),
                                                         std::move(e.content)});
                } else if constexpr (std::is_same_v<T, ToolStarted>) {
                    // Copies the strings first, since the event below moves them out of e.
                    llm::ToolCall call;
                    call.id = e.tool_id;
                    call.function.name = e.tool_name;
                    call.function.arguments = e.input;
                    collector.pending_calls.push_back(std::move(call));
                    emit(agents::CallbackEvent::BeforeToolCall{
                        node, "agent", std::move(e.tool_name), std::move(e.input)});
                } else if constexpr (std::is_same_v<T, ToolFinished>) {
                    // This list gathers results across the whole turn, pending_results only those
                    // of the current leg. The narration carries is_error while the entry wants
                    // success, hence the negation.
                    collector.tool_results.push_back(
                        agents::ToolResultEntry{e.tool_id, e.tool_name, e.output, !e.is_error});
                    collector.pending_results.push_back(
                        llm::ChatMessage::tool(e.tool_id, e.output));
                    emit(agents::CallbackEvent::AfterToolCall{node, "agent", std::move(e.tool_name),
                                                              std::move(e.output), !e.is_error,
                                                              e.duration_ms});
                } else {
                    // LegFinished, the one alternative left; a new variant type needs its own
                    // branch above. The leg's calls and then its results are folded into the
                    // conversation here.
                    llm::ChatMessage assistant = llm::ChatMessage::assistant(e.text);
                    if (!collector.pending_calls.empty())
                        assistant.tool_calls = std::move(collector.pending_calls);
                    // A moved-from vector has unspecified content, so it is cleared before the
                    // next leg adds to it.
                    collector.pending_calls.clear();
                    collector.messages.push_back(std::move(assistant));
                    for (auto& m : collector.pending_results)
                        collector.messages.push_back(std::move(m));
                    collector.pending_results.clear();

                    std::optional<llm::Usage> usage;
                    // A leg with both counts at zero or below carries no usage. With 120 in and 0
                    // out there is one, and its total is set only if the leg reported it, not
                    // summed.
                    if (e.input_tokens > 0 || e.output_tokens > 0) {
                        usage.emplace();
                        usage->input_tokens = count32(e.input_tokens);
                        usage->output_tokens = count32(e.output_tokens);
                        if (e.total_tokens) usage->total_tokens = count32(*e.total_tokens);
                        if (e.reasoning_tokens)
                            usage->reasoning_tokens = count32(*e.reasoning_tokens);
                    }
                    // The flag after the index is true when the leg called no tools, so a leg with
                    // two calls sends false and 2. An empty reasoning text is sent as absent.
                    emit(agents::CallbackEvent::AfterLlmCall{
                        node, "agent", e.index, e.tool_count == 0, e.tool_count, e.text,
                        e.reasoning.empty() ? std::nullopt
                                            : std::optional<std::string>(e.reasoning),
                        e.duration_ms, std::move(usage)});
                }
            },
            *event);
    }

    auto joined = task.join();
    if (!joined) {
        return std::unexpected(agents::AgentError::other(
            fmt::format("relay turn task failed: {}", joined.error().message)));
    }
    auto& driven = *joined;
    if (!driven) {
        const auto& failure = driven.error();
        // A stopped turn returns as cancelled without an AgentError event; a timeout or other
        // relay failure emits one carrying the same text as the returned error.
        if (failure.kind == relay::TurnFailure::Kind::Stopped)
            return std::unexpected(agents::AgentError::cancelled());
        std::string text = failure.kind == relay::TurnFailure::Kind::TimedOut
                               ? std::string("relay turn timed out")
                               : failure.message;
        emit(agents::CallbackEvent::AgentError{node, "agent", request.agent_name, text,
                                               platform::time::millis_since(start)});
        return std::unexpected(agents::AgentError::other(std::move(text)));
    }
    relay::TurnOutcome& outcome = *driven;
    // Copies the text and tool results, and so has to come before the moves into the reply below.
    emit(agents::CallbackEvent::AgentCompleted{
        node, "agent", request.agent_name,
        agents::AgentPayload{outcome.text, collector.tool_results, {}},
        outcome.stop_requested ? agents::CompletionReason::StopFeedback
                               : agents::CompletionReason::FinalAnswer,
        platform::time::millis_since(start)});

    agents::TurnReply reply;
    reply.text = std::move(outcome.text);
    reply.tool_results = std::move(collector.tool_results);
    reply.messages = std::move(collector.messages);
    reply.is_stop = outcome.stop_requested;
    // Tells a turn without any usage report, which leaves reply.usage unset, from one that
    // reported zeros. The total is derived here: 1200 in and 300 out give 1500.
    if (outcome.usage_events > 0) {
        llm::Usage usage;
        usage.input_tokens = count32(outcome.input_tokens);
        usage.output_tokens = count32(outcome.output_tokens);
        usage.total_tokens = count32(outcome.input_tokens + outcome.output_tokens);
        reply.usage = usage;
    }
    return reply;
}

}  // namespace kestrova::desktop
