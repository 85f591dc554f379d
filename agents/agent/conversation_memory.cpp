/*
 * Turns a shared conversation into the message list of one run, and puts that run's own turns back
 * afterwards. build_messages_with_content copies prompt and history into a list that belongs to
 * the caller, who adds the replies and hands it to save_to_history with the same prefix. No lock
 * is held between the two calls, so other runs may change the history meanwhile. The prompt has a
 * lock of its own because it belongs to one ConversationMemory, while the history may be shared.
 */
#include "agents/agent/conversation_memory.h"

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/text.h"

namespace kestrova::agents {

std::vector<llm::ChatMessage> History::snapshot() const {
    std::shared_lock lock(mu_);
    return messages_;
}

std::size_t History::size() const {
    std::shared_lock lock(mu_);
    return messages_.size();
}

void History::append(std::span<const llm::ChatMessage> messages) {
    std::unique_lock lock(mu_);
    messages_.insert(messages_.end(), messages.begin(), messages.end());
}

void History::clear() {
    std::unique_lock lock(mu_);
    messages_.clear();
}

Conversations::Conversations() : state_(std::make_shared<State>()) {}

SharedHistory Conversations::history_for(const std::string& key) const {
    // Lookup and insertion happen under one lock, so two threads asking first for the same key get
    // the same History.
    std::lock_guard lock(state_->mu);
    auto it = state_->histories.find(key);
    if (it == state_->histories.end()) {
        it = state_->histories.emplace(key, std::make_shared<History>()).first;
    }
    return it->second;
}

// A null history is replaced by a private empty one, since the other methods dereference history_
// without checking.
ConversationMemory::ConversationMemory(std::string system_prompt, SharedHistory history)
    : system_prompt_(std::move(system_prompt)),
      history_(history ? std::move(history) : std::make_shared<History>()) {}

std::string ConversationMemory::effective_system_prompt() const {
    std::shared_lock lock(prompt_mu_);
    return runtime_system_prompt_ ? *runtime_system_prompt_ : system_prompt_;
}

void ConversationMemory::set_runtime_system_prompt(std::string prompt) {
    std::unique_lock lock(prompt_mu_);
    // An empty string switches the system message off; it does not bring back system_prompt_.
    runtime_system_prompt_ = std::move(prompt);
}

void ConversationMemory::clear_history() {
    history_->clear();
}

RunMessages ConversationMemory::build_messages_with_content(nlohmann::json content) const {
    RunMessages out;
    std::string prompt = effective_system_prompt();
    if (!prompt.empty()) out.messages.push_back(llm::ChatMessage::system(std::move(prompt)));
    history_->read([&](const std::vector<llm::ChatMessage>& messages) {
        out.messages.insert(out.messages.end(), messages.begin(), messages.end());
    });
    // Counted before the user message goes in, so that message is saved with the run. A system
    // message and two earlier turns give prefix 3, and the new input at index 3 is the first one
    // saved.
    out.prefix = out.messages.size();
    llm::ChatMessage user;
    user.role = llm::Role::User;
    user.content = std::move(content);
    out.messages.push_back(std::move(user));
    return out;
}

void ConversationMemory::save_to_history(const std::vector<llm::ChatMessage>& messages,
                                         std::size_t prefix) const {
    // Past the end, begin() + prefix would not be a valid iterator.
    if (prefix >= messages.size()) return;
    history_->write([&](std::vector<llm::ChatMessage>& list) {
        list.insert(list.end(), messages.begin() + static_cast<std::ptrdiff_t>(prefix),
                    messages.end());
    });
}

std::string summarize(const std::vector<llm::ChatMessage>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        std::string content;
        if (message.content.is_string()) {
            const auto& text = message.content.get_ref<const std::string&>();
            if (text.size() <= 120) {
                content = text;
            } else {
                content = fmt::format("{}...", platform::text::cut_at_boundary(text, 120));
            }
        } else {
            // Content made of parts is written as JSON in full; the 120-byte limit applies to
            // plain strings only.
            content = platform::json::dump(message.content);
        }
        if (i > 0) out += "\n\n";
        out += fmt::format("**{}**: {}", llm::to_word(message.role), content);
    }
    return out;
}

void ConversationMemory::emit_memory_updated(const CallbackManager& callbacks,
                                             const NodeId& node_id, std::stop_token stop) const {
    // The lock is released before the event is delivered.
    auto [summary, count] = history_->read([](const std::vector<llm::ChatMessage>& messages) {
        // Text and count come from one read, so an append by another run cannot make them
        // disagree.
        return std::pair{summarize(messages), static_cast<std::uint64_t>(messages.size())};
    });
    callbacks.emit(CallbackEvent::MemoryUpdated{node_id, "agent", std::move(summary), count},
                   std::move(stop));
}

}  // namespace kestrova::agents
