#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The argument body of a call: a JSON value, or raw bytes when the page sent a
// Uint8Array/ArrayBuffer.
struct InvokeBody {
    bool raw = false;
    nlohmann::json json;  // when !raw
    std::string bytes;    // when raw
};

enum class ReplyKind { Json, Raw, Error };

// Answers one call exactly once, from any thread. Copies share the answer; the first answer wins
// and later ones are ignored. A call whose last copy is dropped unanswered is rejected, so the
// page's promise never hangs.
class Responder {
  public:
    // Receives the kind and its payload: JSON text, raw bytes, or the rejection message.
    using Sink = std::function<void(ReplyKind, std::string)>;

    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(const nlohmann::json& value) const;
    // For records whose keys keep the order in which they were written.
    void resolve_ordered(const nlohmann::ordered_json& value) const;
    void resolve_raw(std::string bytes) const;
    void reject(std::string message) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Where a page's channel messages go; implemented by the web view that made the call.
class ChannelTarget {
  public:
    virtual ~ChannelTarget() = default;
    // Queues one message for the page's channel `id`; false once the page is gone.
    virtual bool deliver_channel(uint64_t id, std::string json_text) = 0;
};

// A per-call channel created by the page and passed as an argument ("kestrova-channel:<n>").
// Messages arrive in the order they were sent; sending to a page that has gone does nothing.
class Channel {
  public:
    Channel() = default;
    Channel(uint64_t id, std::weak_ptr<ChannelTarget> target)
        : id_(id), target_(std::move(target)) {}
    uint64_t id() const { return id_; }
    bool send(const nlohmann::json& message) const;

  private:
    uint64_t id_ = 0;
    std::weak_ptr<ChannelTarget> target_;
};

inline constexpr std::string_view kChannelPrefix = "kestrova-channel:";

// Reads the text by which the page's channel identifies itself.
std::optional<uint64_t> parse_channel_tag(std::string_view tag);

class AppHandle;

struct Invocation {
    std::string command;
    InvokeBody body;
    Headers headers;
    std::string window_label;
    std::string webview_label;
    std::weak_ptr<ChannelTarget> page;
    Responder responder;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<Channel> channel(std::string_view tag) const;
};

// Returns false when the name is not one of the handler's commands; it then must not answer.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace kestrova::platform::shell
