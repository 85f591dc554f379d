// Conversation memory: an agent that remembers its conversation sends the
// earlier turns again before every new input. Several agents (and several runs
// of one flow) may share one history.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/callbacks/callback_manager.h"
#include "agents/types/id.h"
#include "llm_core/types.h"

namespace kestrova::agents {

// The messages of one conversation behind a readers-writer lock. The lock is
// held only to copy, append, clear or read the list, never while waiting on
// anything else.
class History {
  public:
    std::vector<llm::ChatMessage> snapshot() const;
    std::size_t size() const;
    void append(std::span<const llm::ChatMessage> messages);
    void clear();

    // Runs f(const std::vector<ChatMessage>&) under the read lock.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mu_);
        return f(static_cast<const std::vector<llm::ChatMessage>&>(messages_));
    }
    // Runs f(std::vector<ChatMessage>&) under the write lock.
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mu_);
        return f(messages_);
    }

  private:
    mutable std::shared_mutex mu_;
    std::vector<llm::ChatMessage> messages_;
};

using SharedHistory = std::shared_ptr<History>;

// The shared histories of one flow by conversation key. Copies share the
// table; it only grows.
class Conversations {
  public:
    Conversations();

    // The history kept under `key`, created empty on first use.
    SharedHistory history_for(const std::string& key) const;

  private:
    struct State {
        std::mutex mu;
        std::map<std::string, SharedHistory, std::less<>> histories;
    };
    std::shared_ptr<State> state_;
};

// The message list a run starts from, and how many of its leading messages
// came from the history (plus the system message): everything after them is
// the run's own and is what gets saved.
struct RunMessages {
    std::vector<llm::ChatMessage> messages;
    std::size_t prefix = 0;
};

// One agent's view of one shared history.
class ConversationMemory {
  public:
    ConversationMemory(std::string system_prompt, SharedHistory history);

    // The runtime prompt when one is set (even an empty one), else the
    // configured prompt.
    std::string effective_system_prompt() const;
    void set_runtime_system_prompt(std::string prompt);
    // Empties the shared history for every holder; the runtime prompt stays.
    void clear_history();

    // System message (when the effective prompt is not empty), the history,
    // then a user message with `content`.
    RunMessages build_messages_with_content(nlohmann::json content) const;

    // Appends messages[prefix..] to the history under its write lock. The
    // prefix is the one noted when the run's list was built, so runs that
    // overlap on one history each append exactly their own turns, whole and in
    // order, whatever the other runs saved meanwhile.
    void save_to_history(const std::vector<llm::ChatMessage>& messages, std::size_t prefix) const;

    // Reports the history as one MemoryUpdated event (none once `stop` is requested).
    void emit_memory_updated(const CallbackManager& callbacks, const NodeId& node_id,
                             std::stop_token stop = {}) const;

    const SharedHistory& history() const { return history_; }

  private:
    std::string system_prompt_;
    SharedHistory history_;
    mutable std::shared_mutex prompt_mu_;
    std::optional<std::string> runtime_system_prompt_;
};

// "**{role}**: {content}" per message joined by a blank line; texts longer
// than 120 bytes are cut at a character boundary and get "...".
std::string summarize(const std::vector<llm::ChatMessage>& messages);

}  // namespace kestrova::agents
