// A provider for tests that plays prepared replies, one per streamed call, and
// keeps every request it was given.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm_core/provider.h"

namespace kestrova::testing {

// One call's script: the events go out in order, then the call ends by throwing, by returning the
// error in `result`, or, with neither set, in success.
struct ScriptedReply {
    std::vector<llm::StreamEvent> events;
    std::optional<llm::LlmError> result;  // what chat_stream returns after the events
    // Wins over `result` when both are set.
    bool throw_after_events = false;

    // A reply of answer text in one delta, then done.
    static ScriptedReply text(const std::string& text) {
        ScriptedReply reply;
        reply.events.push_back(llm::StreamEvent::BlockStart{llm::StreamType::Text});
        reply.events.push_back(llm::StreamEvent::Delta{text, llm::StreamType::Text});
        reply.events.push_back(llm::StreamEvent::BlockEnd{llm::StreamType::Text});
        reply.events.push_back(llm::StreamEvent::Done{std::nullopt, "m"});
        return reply;
    }
    // A reply asking for tool calls (name, arguments, id).
    static ScriptedReply tools(std::vector<llm::StreamEvent::ToolCall> calls,
                               const std::string& text = "") {
        // With text, the calls sit inside the text block: two calls and "hi" give start, delta,
        // call, call, end, done. Without text the same two calls give just call, call, done.
        ScriptedReply reply;
        if (!text.empty()) {
            reply.events.push_back(llm::StreamEvent::BlockStart{llm::StreamType::Text});
            reply.events.push_back(llm::StreamEvent::Delta{text, llm::StreamType::Text});
        }
        for (auto& call : calls) reply.events.push_back(std::move(call));
        if (!text.empty())
            reply.events.push_back(llm::StreamEvent::BlockEnd{llm::StreamType::Text});
        reply.events.push_back(llm::StreamEvent::Done{std::nullopt, "m"});
        return reply;
    }
};

// One mutex guards the queue, the default and the kept requests, so a test can push replies or
// look at requests while another thread streams.
class ScriptedProvider : public llm::LlmProvider {
  public:
    explicit ScriptedProvider(std::string name, std::vector<ScriptedReply> replies = {})
        : name_(std::move(name)), replies_(replies.begin(), replies.end()) {}

    void push(ScriptedReply reply) {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(reply));
    }
    // Once the script is used up, every call gets this reply.
    void set_default(ScriptedReply reply) {
        // Queued replies still go first, even those pushed after this; the default is not used up.
        std::lock_guard lock(mu_);
        default_ = std::move(reply);
    }

    std::string name() const override { return name_; }

    [[nodiscard]] std::expected<llm::ChatResponse, llm::LlmError> chat(
        const llm::ChatRequest&) override {
        // Fails every time, and the request is not kept.
        return std::unexpected(llm::LlmError::other("not scripted"));
    }

    [[nodiscard]] std::expected<void, llm::LlmError> chat_stream(
        const llm::ChatRequest& request, llm::StreamSender sender,
        std::stop_token stop = {}) override {
        // Filled under the lock but played after it is released, so a slow receiver does not block
        // push() or requests().
        ScriptedReply reply;
        {
            std::lock_guard lock(mu_);
            // Kept before a reply is chosen, so a call that fails with an exhausted script still
            // shows up in requests().
            requests_.push_back(request);
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
            } else if (default_) {
                // Copied, not moved, because the loop below moves the events out and the next call
                // needs them whole.
                reply = *default_;
            } else {
                return std::unexpected(llm::LlmError::other("script exhausted"));
            }
        }
        for (auto& event : reply.events) {
            // Checked before each event, so a stop ends the reply partway; the reply has already
            // left the queue and is not played again. A stop after the last event changes nothing.
            if (stop.stop_requested())
                return std::unexpected(llm::LlmError::http("request cancelled"));
            // A send that returns false is not counted, and the loop still goes on to the next
            // event.
            if (sender.send(std::move(event), stop)) ++sent;
        }
        if (reply.throw_after_events) throw std::runtime_error("provider blew up");
        if (reply.result) return std::unexpected(*reply.result);
        return {};
    }

    std::vector<llm::ChatRequest> requests() const {
        // Returns a copy made under the lock, so the caller can walk it while further calls
        // arrive.
        std::lock_guard lock(mu_);
        return requests_;
    }

    // Events that reached the channel, over all calls.
    std::atomic<std::size_t> sent{0};

  private:
    std::string name_;
    mutable std::mutex mu_;
    // The front is the next call's reply; push() adds at the back.
    std::deque<ScriptedReply> replies_;
    std::optional<ScriptedReply> default_;
    std::vector<llm::ChatRequest> requests_;
};

}  // namespace kestrova::testing
