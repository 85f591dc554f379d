/*
 * Carries one user input through a model: builds the messages, calls the model, runs the tools it
 * asks for, appends their results and calls again. run_input drives this and owns the growing
 * message list, which execute_all extends with tool messages. StopControl shares a flag with a
 * registered tool, so a tool call can end the loop from inside. A run ends as an answer, a stop by
 * feedback, a model error or a cancellation; an agent with memory saves history for the first two
 * alone.
 */
#include "agents/agent/agent.h"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "agents/agent/response_parser.h"
#include "agents/agent/stop_feedback.h"
#include "agents/agent/worn.h"
#include "agents/callbacks/callback_events.h"
#include "platform/text.h"
#include "platform/time.h"
#include "sdk/models/config.h"

namespace kestrova::agents {

namespace {

llm::ChatMessage assistant_message(std::string text,
                                   std::optional<std::vector<llm::ToolCall>> calls) {
    llm::ChatMessage message = llm::ChatMessage::assistant(std::move(text));
    message.tool_calls = std::move(calls);
    return message;
}

}  // namespace

// ---------------------------------------------------------------------------
// ToolExecutor

void ToolExecutor::register_tool(std::shared_ptr<sdk::Tool> tool) const {
    tools_.register_tool(std::move(tool));
}

std::optional<std::vector<nlohmann::json>> ToolExecutor::get_schemas() const {
    auto schemas = tools_.tool_schemas();
    if (schemas.empty()) return std::nullopt;
    return schemas;
}

std::vector<ToolResultEntry> ToolExecutor::execute_all(std::vector<llm::ToolCall> calls,
                                                       const NodeId& node_id,
                                                       std::vector<llm::ChatMessage>& messages,
                                                       std::stop_token stop) const {
    std::vector<ToolResultEntry> results;
    results.reserve(calls.size());
    for (auto& call : calls) {
        // A stopped run starts no further tool; the step loop ends the run.
        if (stop.stop_requested()) break;
        const std::string& name = call.function.name;
        callbacks_.emit(
            CallbackEvent::BeforeToolCall{node_id, "agent", name, call.function.arguments}, stop);
        const auto start = std::chrono::steady_clock::now();
        auto outcome = tools_.execute(name, call.function.arguments, stop);
        const bool success = outcome.has_value();
        std::string output = success ? std::move(*outcome)
                                     : fmt::format("Tool error: {}", outcome.error().to_string());
        const std::uint64_t duration = platform::time::millis_since(start);
        callbacks_.emit(
            CallbackEvent::AfterToolCall{node_id, "agent", name, output, success, duration}, stop);
        // The output is copied here and moved into the message on the next line, so this order
        // must stay. The call id in both ties the result to the model's request.
        results.push_back(ToolResultEntry{call.id, name, output, success});
        messages.push_back(llm::ChatMessage::tool(call.id, std::move(output)));
    }
    return results;
}

// ---------------------------------------------------------------------------
// StopControl

StopControl::StopControl(bool enabled)
    : stop_flag_(enabled ? std::make_shared<std::atomic<bool>>(false) : nullptr),
      enabled_(enabled) {}

void StopControl::ensure_stop_tool(const ToolExecutor& executor) {
    if (!enabled_) return;
    // exchange returns the old value, so of several concurrent first runs just one sees false and
    // registers the tool. The enabled check comes first because a disabled control has a null flag
    // and nothing to hand over.
    if (registered_.exchange(true)) return;
    executor.register_tool(std::make_shared<StopFeedbackTool>(stop_flag_));
}

void StopControl::lower() {
    if (stop_flag_) stop_flag_->store(false);
}

bool StopControl::raised() const {
    return stop_flag_ && stop_flag_->load();
}

// ---------------------------------------------------------------------------
// Agent

namespace {

// A unified model reference, when present, decides provider and model id
// (with a warning on standard error when the catalogue does not know it).
AgentConfig resolved(AgentConfig config) {
    if (config.model) {
        sdk::apply_model_reference(*config.model, config.provider, config.model_id, std::cerr);
    }
    return config;
}

}  // namespace

// Members are initialised in the order of their declaration. config_ comes first, so stop_control_
// reads the resolved settings; callbacks_ is declared after the members that copy the manager, so
// moving from it there leaves them intact.
Agent::Agent(AgentConfig config, llm::LlmProviderManager providers, sdk::ToolsManager tools,
             CallbackManager callbacks)
    : config_(resolved(std::move(config))),
      lifecycle_(callbacks),
      stop_control_(config_.can_stop_feedback),
      llm_caller_(std::move(providers), callbacks),
      tool_executor_(std::move(tools), callbacks),
      callbacks_(std::move(callbacks)) {}

void Agent::with_conversation(SharedHistory history) {
    memory_ = std::make_unique<ConversationMemory>(config_.system_prompt, std::move(history));
}

void Agent::set_runtime_system_prompt(std::string prompt) {
    // With memory, the prompt belongs to the memory, and run_input does not read
    // runtime_system_prompt_. The mutex guards the agent's own copy against a run that reads it at
    // the same time.
    if (memory_) {
        memory_->set_runtime_system_prompt(std::move(prompt));
        return;
    }
    std::lock_guard lock(prompt_mu_);
    runtime_system_prompt_ = std::move(prompt);
}

void Agent::clear_memory() {
    if (memory_) memory_->clear_history();
}

std::string Agent::own_system_prompt() const {
    std::lock_guard lock(prompt_mu_);
    return runtime_system_prompt_ ? *runtime_system_prompt_ : config_.system_prompt;
}

std::expected<AgentResult, AgentError> Agent::run_input(AgentInput input, std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    // Registration must precede get_schemas below, or the model would not be offered the stop tool
    // in the first run. Lowering the flag clears a stop left over from an earlier run.
    stop_control_.ensure_stop_tool(tool_executor_);
    stop_control_.lower();

    std::vector<llm::ChatMessage> messages;
    std::size_t history_prefix = 0;
    std::string system_prompt;
    if (memory_) {
        system_prompt = memory_->effective_system_prompt();
        auto built = memory_->build_messages_with_content(input.to_content());
        messages = std::move(built.messages);
        history_prefix = built.prefix;
    } else {
        system_prompt = own_system_prompt();
        if (!system_prompt.empty()) messages.push_back(llm::ChatMessage::system(system_prompt));
        llm::ChatMessage user;
        user.role = llm::Role::User;
        user.content = input.to_content();
        messages.push_back(std::move(user));
    }

    lifecycle_.emit_init(config_, input.text, std::move(system_prompt), stop);

    const auto tools = tool_executor_.get_schemas();

    // The memory block goes into what is sent, never into the message list.
    auto call_model = [&](std::uint32_t step) {
        // Done afresh for each call, since the list grows between steps; when wear_block returns
        // nothing, the plain list is sent.
        auto worn = wear_block(messages, input.memory_block);
        return llm_caller_.call(config_, worn ? *worn : messages, tools, step, stop);
    };

    auto reply = call_model(0);
    if (!reply) {
        lifecycle_.fail(config_, reply.error(), start, stop);
        return std::unexpected(std::move(reply.error()));
    }

    std::vector<ToolResultEntry> tool_results;
    std::uint32_t steps = 0;
    const std::uint32_t limit = config_.max_steps;
    // The first model call is outside the loop, so max_steps bounds the rounds of tools, and a run
    // makes up to max_steps + 1 model calls. With a limit of 2: call 0, tools, call 1, tools, call
    // 2, then the loop ends, and tool calls in that last reply are not run. A limit of 0 gives one
    // call and no tools.
    while (steps < limit) {
        ++steps;
        if (!reply->tool_calls || reply->tool_calls->empty()) break;
        // The assistant message with the calls has to precede the tool messages that answer them,
        // which execute_all appends.
        messages.push_back(assistant_message(reply->content, reply->tool_calls));
        auto results =
            tool_executor_.execute_all(*reply->tool_calls, node_of(config_.id), messages, stop);
        tool_results.insert(tool_results.end(), std::make_move_iterator(results.begin()),
                            std::make_move_iterator(results.end()));
        // Tested before the feedback flag, so a run that is both cancelled and stopped by feedback
        // ends as cancelled.
        if (stop.stop_requested()) {
            // Stopped (by the user, or abandoned by its parallel group): no further tool or
            // model call, nothing reported any more, and memory left as it was.
            return std::unexpected(AgentError::cancelled());
        }

        if (stop_control_.raised()) {
            // Stop ending: the reply's text as received, neither parsed nor
            // trimmed, and no final assistant message.
            if (memory_) {
                memory_->save_to_history(messages, history_prefix);
                memory_->emit_memory_updated(callbacks_, node_of(config_.id), stop);
            }
            AgentPayload payload{reply->content, std::move(tool_results), {}};
            return lifecycle_.finish(std::move(payload), config_, start,
                                     CompletionReason::StopFeedback, stop);
        }

        auto next = call_model(steps);
        if (!next) {
            lifecycle_.fail(config_, next.error(), start, stop);
            return std::unexpected(std::move(next.error()));
        }
        reply = std::move(next);
    }

    // Final answer: the reply's text, or its reasoning when the text is blank.
    std::string answer;
    // Trimming serves the test alone: the answer keeps its outer whitespace until parse sees it.
    // With blank text and no reasoning, it stays empty and still goes through the steps below.
    if (!platform::text::trim_unicode(reply->content).empty()) {
        answer = reply->content;
    } else if (reply->reasoning) {
        answer = *reply->reasoning;
    }
    auto parsed = parse(answer);
    AgentPayload payload{std::move(parsed.content), std::move(tool_results), {}};
    payload.text = payload.get_content();
    // Passes no tool calls, even if the step limit cut off a reply that had some, so the list
    // holds no call without a matching tool message.
    messages.push_back(assistant_message(payload.text, std::nullopt));

    if (memory_) {
        memory_->save_to_history(messages, history_prefix);
        memory_->emit_memory_updated(callbacks_, node_of(config_.id), stop);
    }
    // A feedback stop can also come from the answer's text, which parse reports through is_stop;
    // unlike the flag's path above, this one keeps the parsed text and a final assistant message.
    return lifecycle_.finish(
        std::move(payload), config_, start,
        parsed.is_stop ? CompletionReason::StopFeedback : CompletionReason::FinalAnswer, stop);
}

}  // namespace kestrova::agents
