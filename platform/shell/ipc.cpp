/*
 * Sends a command's results back to the page, as one reply per call and as channel messages.
 * Copies of a responder share a state whose atomic flag lets a single answer through to the sink;
 * if the flag is still unset when the last copy goes, the state's destructor sends an error.
 * Channels hold their page weakly.
 */
#include "platform/shell/ipc.h"

#include <atomic>
#include <charconv>

#include "platform/json.h"
#include "platform/text.h"

namespace kestrova::platform::shell {

struct Responder::State {
    Sink sink;
    std::atomic<bool> done{false};

    // The exchange returns the old flag, so of several racing threads just one sees false and may
    // call the sink.
    bool claim() { return !done.exchange(true); }

    ~State() {
        if (!done.load() && sink) {
            sink(ReplyKind::Error, "the command ended without an answer");
        }
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Responder::resolve(const nlohmann::json& value) const {
    // A default-constructed responder has no state, and answering it does nothing.
    if (state_ && state_->claim()) {
        state_->sink(ReplyKind::Json, json::dump(value));
    }
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) const {
    if (state_ && state_->claim()) {
        state_->sink(ReplyKind::Json, json::dump(value));
    }
}

void Responder::resolve_raw(std::string bytes) const {
    if (state_ && state_->claim()) state_->sink(ReplyKind::Raw, std::move(bytes));
}

void Responder::reject(std::string message) const {
    if (state_ && state_->claim()) state_->sink(ReplyKind::Error, std::move(message));
}

bool Responder::answered() const {
    return state_ && state_->done.load();
}

bool Channel::send(const nlohmann::json& message) const {
    auto target = target_.lock();
    if (!target) return false;
    return target->deliver_channel(id_, json::dump(message));
}

std::optional<uint64_t> parse_channel_tag(std::string_view tag) {
    if (!tag.starts_with(kChannelPrefix)) return std::nullopt;
    tag.remove_prefix(kChannelPrefix.size());
    uint64_t id = 0;
    const auto [ptr, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), id);
    // Parsing stops at the first non-digit, so "1x" leaves ptr short of the end; a number past 64
    // bits sets ec.
    if (ec != std::errc{} || ptr != tag.data() + tag.size() || tag.empty()) return std::nullopt;
    return id;
}

std::optional<std::string> Invocation::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (text::ascii_iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<Channel> Invocation::channel(std::string_view tag) const {
    const auto id = parse_channel_tag(tag);
    if (!id) return std::nullopt;
    return Channel(*id, page);
}

}  // namespace kestrova::platform::shell
