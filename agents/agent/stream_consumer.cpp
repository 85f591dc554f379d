#include "agents/agent/stream_consumer.h"

#include <fmt/format.h>

#include "agents/callbacks/callback_events.h"
#include "llm_core/stream_channel.h"
#include "platform/rt.h"
#include "platform/uuid.h"

namespace kestrova::agents {

std::expected<llm::ChatResponse, AgentError> StreamConsumer::consume(
    std::shared_ptr<const llm::LlmProviderManager> providers, const std::string& provider_name,
    llm::ChatRequest request, const NodeId& node_id, const DeltaTypeSetting& delta_type,
    std::stop_token stop) const {
    auto [sender, receiver] = llm::stream_channel(kStreamCapacity);

    std::string model = request.model;
    const std::string answer_tag = delta_type.word();
    auto task = platform::rt::spawn([providers = std::move(providers), name = provider_name,
                                     request = std::move(request), sender = std::move(sender),
                                     stop]() mutable {
        // A local owns the sender so that it is dropped, closing the channel,
        // however the call ends.
        auto owned = std::move(sender);
        return providers->chat_stream_with(name, request, std::move(owned), stop);
    });

    std::string text;
    std::string reasoning;
    std::optional<llm::Usage> usage;
    std::vector<llm::ToolCall> tool_calls;
    std::optional<std::string> stream_error;

    // A stop ends reading at once, even with events still buffered; the stream task closes its
    // connection on the same stop, so joining it below does not wait for the reply's end.
    bool stopped = false;
    {
        auto rx = std::move(receiver);
        while (true) {
            auto event = rx.recv(stop);
            if (stop.stop_requested()) {
                stopped = true;
                break;
            }
            if (!event) break;
            if (auto* delta = event->get_if<llm::StreamEvent::Delta>()) {
                std::string tag;
                switch (delta->kind) {
                    case llm::StreamType::Reasoning:
                        reasoning += delta->text;
                        tag = "reasoning";
                        break;
                    case llm::StreamType::Text:
                        text += delta->text;
                        tag = answer_tag;
                        break;
                    case llm::StreamType::System:
                        text += delta->text;
                        tag = "system";
                        break;
                }
                callbacks_.emit(CallbackEvent::LlmDelta{node_id, "agent", std::move(tag),
                                                        std::move(delta->text)},
                                stop);
            } else if (auto* call = event->get_if<llm::StreamEvent::ToolCall>()) {
                llm::ToolCall out;
                out.id = call->id ? std::move(*call->id)
                                  : fmt::format("call_{}", platform::uuid::new_v4());
                out.type = "function";
                out.function.name = std::move(call->name);
                out.function.arguments = std::move(call->arguments);
                tool_calls.push_back(std::move(out));
            } else if (auto* done = event->get_if<llm::StreamEvent::Done>()) {
                usage = std::move(done->usage);
                model = std::move(done->model);
            } else if (auto* error = event->get_if<llm::StreamEvent::Error>()) {
                stream_error = std::move(error->text);
                break;
            }
        }
        // Dropping the receiver here makes any late send fail instead of
        // waiting for room, so the join below cannot hang on a full channel.
    }

    auto joined = task.join();
    if (stopped || stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    if (stream_error) {
        // A refusal by the endpoint comes as its body in the error event and, from the provider,
        // as the same body with the HTTP status: that one is reported, so the status is not lost.
        if (joined && !*joined && (*joined).error().kind == llm::LlmError::Kind::Api &&
            (*joined).error().message == *stream_error) {
            return std::unexpected(AgentError::llm(std::move((*joined).error())));
        }
        return std::unexpected(AgentError::llm(llm::LlmError::other(std::move(*stream_error))));
    }
    if (!joined) {
        return std::unexpected(AgentError::llm(
            llm::LlmError::other(fmt::format("Stream task panicked: {}", joined.error().message))));
    }
    if (!*joined) return std::unexpected(AgentError::llm(std::move(joined->error())));

    llm::ChatResponse reply;
    reply.content = std::move(text);
    if (!reasoning.empty()) reply.reasoning = std::move(reasoning);
    if (!tool_calls.empty()) reply.tool_calls = std::move(tool_calls);
    reply.usage = std::move(usage);
    reply.model = std::move(model);
    return reply;
}

}  // namespace kestrova::agents
